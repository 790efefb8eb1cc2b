// zavi-sim: sums of the counts, and the phases of the image's functions.
#include "output/figures.h"

#include <algorithm>

uint64_t Counts::Calls() const {
    uint64_t sum = 0;
    for (uint64_t k : calls) sum += k;
    return sum;
}

void Counts::Add(const Counts &other) {
    for (int k = 0; k < kCategories; ++k) instructions[k] += other.instructions[k];
    loads += other.loads;
    stores += other.stores;
    memfences += other.memfences;
    yields += other.yields;
    // The other may know more services than this one, as a default Counts has none. Growing first
    // keeps the loop in range, and the new entries start at zero.
    calls.resize(std::max(calls.size(), other.calls.size()));
    for (size_t s = 0; s < other.calls.size(); ++s) calls[s] += other.calls[s];
}

Phases Phases::Of(const std::vector<Function> &functions) {
    Phases phases;
    phases.names = {"run-time", "rest"};
    // Functions start in phase 1, "rest"; the loop then moves run-time functions to 0 and kernels
    // to a phase of their name.
    phases.of.assign(functions.size(), 1);
    for (size_t f = 0; f < functions.size(); ++f) {
        const Function &fn = functions[f];
        if (fn.category == kRuntime) phases.of[f] = 0;
        if (fn.category != kKernels) continue;
        // Overloads share a phase: "scale(int)" and "scale(float)" both give "scale". A name
        // without a parenthesis is kept whole.
        const std::string name = fn.name.substr(0, fn.name.find('('));
        size_t k = 0;
        while (k < phases.names.size() && phases.names[k] != name) ++k;
        if (k == phases.names.size()) phases.names.push_back(name);
        phases.of[f] = static_cast<uint16_t>(k);
    }
    return phases;
}

ProcessFigures::ProcessFigures(size_t functions, size_t services, size_t phases, bool with_cache)
    : per_function(functions) {
    counts.calls.assign(services, 0);
    if (with_cache) cache.assign(phases, CacheCounts{});
}

void ProcessFigures::Clear(uint64_t clock) {
    std::fill(cache.begin(), cache.end(), CacheCounts{});
    core = CoreCounts{};
    stretch_start = clock;
    // Read before the assignment below empties the vector, so that the per-service table keeps its
    // size.
    const size_t services = counts.calls.size();
    counts = Counts{};
    counts.calls.assign(services, 0);
    std::fill(per_function.begin(), per_function.end(), FunctionCounts{});
    executed.clear();
}

void ProcessFigures::Compact() {
    // A second call returns here and leaves the executed list as it is.
    if (per_function.empty()) return;
    for (size_t f = 0; f < per_function.size(); ++f)
        if (per_function[f].instructions) executed.push_back({static_cast<uint32_t>(f), per_function[f]});
    executed.shrink_to_fit();
    // The swap releases the memory, and the empty table tells ForEachFunction to read the executed
    // list instead.
    std::vector<FunctionCounts>().swap(per_function);
}
