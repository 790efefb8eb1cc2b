// zavi-sim: what is counted per simulated process, and the phases the
// cache's counts are kept by. The machine adds into these while the
// program runs; the report reads them afterwards.
#ifndef SIM_FIGURES_H
#define SIM_FIGURES_H

#include <stdint.h>

#include <string>
#include <vector>

#include "memory_system.h"
#include "elf_image.h"

struct Counts {
    uint64_t instructions[kCategories] = {};
    uint64_t loads = 0, stores = 0;
    uint64_t memfences = 0, yields = 0;
    std::vector<uint64_t> calls;  // per service

    uint64_t Total() const { return instructions[kKernels] + instructions[kRuntime] + instructions[kRest]; }
    uint64_t Calls() const;
    void Add(const Counts &other);
};

// Each kernel by name, the run-time library, the rest: the cache's counts
// are kept per process and phase.
struct Phases {
    std::vector<std::string> names;
    std::vector<uint16_t> of;  // per function
    static Phases Of(const std::vector<Function> &functions);
};

// Per function, together: a block adds to all three.
struct FunctionCounts {
    uint64_t instructions = 0, loads = 0, stores = 0;
};

struct ProcessFigures {
    Counts counts;
    std::vector<FunctionCounts> per_function;
    std::vector<CacheCounts> cache;  // per phase, with a cache: the memory system's, as the report takes them
    uint64_t stretch_start = 0;      // the clock where the reported figures begin
    uint64_t stretch_end = 0;        // where they end, once the program has asked for the end
    bool ended_stretch = false;

    ProcessFigures(size_t functions, size_t services, size_t phases, bool with_cache);
    void Clear(uint64_t clock);      // the figures start again at this clock
};

#endif
