// zavi-sim: the memory system's counts summed (see cache_counts.h).
#include "memory/cache_counts.h"

void LevelCounts::Add(const LevelCounts &c) {
    references += c.references;
    misses += c.misses;
    cold += c.cold;
    capacity += c.capacity;
    true_sharing += c.true_sharing;
    false_sharing += c.false_sharing;
}

void PrefetchCounts::Add(const PrefetchCounts &c) {
    issued += c.issued;
    useful += c.useful;
    late += c.late;
    useless += c.useless;
    taken += c.taken;
}

void CacheCounts::Add(const CacheCounts &c) {
    references += c.references;
    misses += c.misses;
    cold += c.cold;
    coherence += c.coherence;
    capacity += c.capacity;
    transfers += c.transfers;
    writebacks += c.writebacks;
    remote += c.remote;
    true_sharing += c.true_sharing;
    false_sharing += c.false_sharing;
    upgrades += c.upgrades;
    invalidations_sent += c.invalidations_sent;
    invalidations_received += c.invalidations_received;
    l2.Add(c.l2);
    l3.Add(c.l3);
    stall_l1 += c.stall_l1;
    stall_l2 += c.stall_l2;
    stall_l3 += c.stall_l3;
    stall_memory += c.stall_memory;
    stall_transfer += c.stall_transfer;
    stall_upgrade += c.stall_upgrade;
    wait_l3 += c.wait_l3;
    wait_memory += c.wait_memory;
    l1_prefetch.Add(c.l1_prefetch);
    l2_prefetch.Add(c.l2_prefetch);
    wait_prefetch += c.wait_prefetch;
    cross_die += c.cross_die;
    cross_die_upgrades += c.cross_die_upgrades;
    stall_cross_die += c.stall_cross_die;
    wait_line += c.wait_line;
}
