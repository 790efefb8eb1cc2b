// zavi-sim: a simulated machine as its machine file and the command line
// describe it: the memory system, the core that drives it, and the
// processors and clock the guest is told of. Plain values (machine/keys.h
// declares what sets each); Check says whether they make one machine.
#ifndef SIM_MACHINE_CONFIG_H
#define SIM_MACHINE_CONFIG_H

#include <stdint.h>

#include <optional>
#include <string>

#include "core/core.h"
#include "memory/memory_config.h"

struct MachineConfig {
    MemoryConfig memory;                // no L1: no cache model at all; memory.name: the machine file's name
    std::optional<CoreConfig> core;     // a core with time; none: one instruction a cycle, each access waited for
    // The machine's processors (its key `processors`), which the guest is told of; unset: the run's default.
    std::optional<int32_t> machine_processors;
    std::optional<uint64_t> mhz;        // the clock, cycles per microsecond; unset: the run's default
    std::string description;            // a machine file's, for its reader

    // The core a run times its blocks by: only with the caches it waits for.
    const CoreConfig *timed_core() const { return memory.cached() && core ? &*core : nullptr; }

    // Throws SimError for parts that do not make one machine: a core without caches, then what
    // MemoryConfig::Check refuses.
    void Check() const;
};

#endif
