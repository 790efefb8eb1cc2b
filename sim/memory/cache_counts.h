// zavi-sim: what the memory system counts, per processor and per phase of
// its program, and what one access costs; the figures, the report and the
// CSV's columns read them (sim/output), so they stand apart from the model.
// Each count is a uint64_t and each struct of counts holds nothing else:
// Add sums them word by word (cache_counts.cpp holds them to it).
#ifndef SIM_CACHE_COUNTS_H
#define SIM_CACHE_COUNTS_H

#include <stdint.h>

// The counts of one level beyond the L1 (the L1's are CacheCounts' first).
struct LevelCounts {
    uint64_t references = 0, misses = 0, cold = 0, capacity = 0, true_sharing = 0, false_sharing = 0;

    void Add(const LevelCounts &c);
};

// A private level's prefetches: issued; useful, a demand found the line before it left (late: still in flight,
// of the useful); useless, it left unused (evicted, or invalidated by another's store); taken, the fill took the
// line from another processor (a transfer from its dirty copy, or its exclusive copy made shared).
struct PrefetchCounts {
    uint64_t issued = 0, useful = 0, late = 0, useless = 0, taken = 0;

    void Add(const PrefetchCounts &c);
};

struct CacheCounts {
    // The L1's: each miss is cold, coherence (true or false sharing) or capacity.
    uint64_t references = 0, misses = 0;
    uint64_t cold = 0, coherence = 0, capacity = 0;
    uint64_t transfers = 0, writebacks = 0;  // lines taken dirty from another hierarchy; written back from this one
    uint64_t remote = 0;                     // L1 misses, of any kind, on a line another processor stored last
    uint64_t true_sharing = 0, false_sharing = 0;  // the L1's coherence misses by kind
    uint64_t upgrades = 0, invalidations_sent = 0, invalidations_received = 0;
    LevelCounts l2, l3;
    // Cycles added to the clock by the accesses each level served, by
    // transfers and upgrades, and waited for a full L3 or memory.
    uint64_t stall_l1 = 0, stall_l2 = 0, stall_l3 = 0, stall_memory = 0, stall_transfer = 0, stall_upgrade = 0;
    uint64_t wait_l3 = 0, wait_memory = 0;
    PrefetchCounts l1_prefetch, l2_prefetch;
    uint64_t wait_prefetch = 0;  // cycles demands waited for a prefetched line still in flight
    // With dies: the misses another die served (a dirty line's transfer, or a line its L3 or private caches
    // held clean), the upgrades that invalidated a copy on another die, and the cycles of both (not in
    // stall_transfer, stall_upgrade or stall_l3). With line contention: the cycles waited for a line held
    // by another request.
    uint64_t cross_die = 0, cross_die_upgrades = 0, stall_cross_die = 0, wait_line = 0;

    void Add(const CacheCounts &c);
};

// What one access costs, as the model adds it up.
struct AccessCost {
    uint32_t misses = 0;  // of the L1
    uint64_t cycles = 0;  // stalls and waits
};

#endif
