// zavi-sim: what is counted per simulated process, and the phases the
// cache's counts are kept by. The machine adds into these while the
// program runs; the report reads them afterwards.
#ifndef SIM_FIGURES_H
#define SIM_FIGURES_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "core/core.h"
#include "guest/elf_image.h"
#include "memory/cache_counts.h"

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
    CoreCounts core;                 // with a core with time: its own, as the report takes them
    uint64_t stretch_start = 0;      // the clock where the reported figures begin

    // Once its process has ended, the functions it executed only, in their order (the table of every
    // function goes: a run may start many processes one after another).
    std::vector<std::pair<uint32_t, FunctionCounts>> executed;

    ProcessFigures(size_t functions, size_t services, size_t phases, bool with_cache);
    void Clear(uint64_t clock);      // the figures start again at this clock
    void Compact();                  // its process has ended: nothing is added any more
    // fn(index, counts) for each function with instructions, in the order of the functions.
    template <class Fn>
    void ForEachFunction(Fn fn) const {
        if (per_function.empty()) {
            for (const auto &[f, c] : executed) fn(size_t{f}, c);
            return;
        }
        for (size_t f = 0; f < per_function.size(); ++f)
            if (per_function[f].instructions) fn(f, per_function[f]);
    }
};

#endif
