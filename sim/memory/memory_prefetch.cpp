// zavi-sim: the memory system's prefetches (see memory_system.h and
// prefetcher.h). A prefetch is a request of its own kind: it fills one line
// into its level (an L1's also into the L2, which holds every L1 line), from
// the L2 or from wherever a demand miss would take it, over the same
// bandwidth and through the same protocol (as a load: it may take a line
// another holds dirty, or make another's exclusive copy shared), but nobody
// waits for it: its copy is marked with the cycle its fill completes, and the
// first demand for it waits for what remains. It counts in no demand figure
// (no reference, miss, transfer, stall or wait of a level), only in its
// own; a line it evicts is written back as any is.
#include "memory/memory_system.h"

void MemorySystem::Trigger(int32_t p, size_t level, uint32_t line, uint64_t at) {
    if (prefetchers_[level].empty()) return;
    triggered_.clear();
    prefetchers_[level][static_cast<size_t>(p)].Trigger(line, triggered_);
    for (const uint32_t l : triggered_) queue_.push_back({l, static_cast<uint8_t>(level), at});
}

void MemorySystem::FoundPrefetched(const Request &r, size_t level, CacheArray &c, size_t way, uint64_t at,
                                   CacheCounts &counts, AccessCost &cost) {
    const uint32_t line = c.LineAt(way);
    std::unordered_map<uint32_t, uint64_t> &flying = in_flight_[level][static_cast<size_t>(r.p)];
    PrefetchCounts &pc = Prefetches(level, counts);
    ++pc.useful;
    uint64_t wait = 0;
    const auto it = flying.find(line);
    if (it != flying.end()) {
        if (it->second > at) {
            ++pc.late;
            wait = it->second - at;
        }
        flying.erase(it);
    }
    c.tag[way] &= ~CacheArray::kPrefetchTag;
    Trigger(r.p, level, line, at);
    cost.cycles += wait;
    if (!r.prefetch) counts.wait_prefetch += wait;
}

void MemorySystem::Mark(int32_t p, size_t level, CacheArray &c, size_t way, uint64_t ready) {
    c.tag[way] |= CacheArray::kPrefetchTag;
    in_flight_[level][static_cast<size_t>(p)][c.LineAt(way)] = ready;
}

void MemorySystem::LeftUnused(int32_t p, size_t level, uint32_t tag) {
    in_flight_[level][static_cast<size_t>(p)].erase(tag & ~kMarkTags);
    CacheCounts &counts = counts_[static_cast<size_t>(p)][latest_[static_cast<size_t>(p)]];
    ++Prefetches(level, counts).useless;
}

void MemorySystem::IssuePrefetches(int32_t p, CacheCounts &counts) {
    // A prefetch may trigger another level's prefetcher, which joins the queue behind it.
    for (size_t k = 0; k < queue_.size(); ++k) {
        const Candidate candidate = queue_[k];
        AccessCost cost;  // the time its fill takes, which nobody waits for
        Line({p, candidate.line, 0, 0, false, true, candidate.level}, candidate.at, counts, cost);
    }
    queue_.clear();
}
