// zavi-sim: the memory system's prefetches (see memory_system.h and
// prefetcher.h). A prefetch fills one line into its level (an L1's also
// into the L2, which holds every L1 line), from the L2 or from wherever a
// demand miss would take it, over the same bandwidth and through the same
// protocol (as a load: it may take a line another holds dirty, or make
// another's exclusive copy shared), but nobody waits for it: its copy is
// marked with the cycle its fill completes, and the first demand for it
// waits for what remains. A prefetch counts in no demand figure (no
// reference, miss, transfer, stall or wait of a level), only in its own.
#include "memory/memory_system.h"

namespace {

constexpr uint32_t kInvalid = UINT32_MAX;

uint64_t Bit(int32_t p) { return uint64_t{1} << p; }

}  // namespace

void MemorySystem::SetHorizon(int32_t q, uint64_t clock) {
    for (Bandwidth &b : l3_bandwidth_) b.SetHorizon(q, clock);
    if (memory_bandwidth_) memory_bandwidth_->SetHorizon(q, clock);
}

void MemorySystem::Trigger(int32_t p, size_t level, uint32_t line, uint64_t at) {
    if (prefetchers_[level].empty()) return;
    static thread_local std::vector<uint32_t> lines;
    lines.clear();
    prefetchers_[level][static_cast<size_t>(p)].Trigger(line, lines);
    for (const uint32_t l : lines) queue_.push_back({l, static_cast<uint8_t>(level), at});
}

void MemorySystem::FoundPrefetched(int32_t p, size_t level, CacheArray &c, size_t way, uint64_t at,
                                   CacheCounts &counts, AccessCost &cost) {
    const uint64_t wait = UsePrefetched(p, level, c, way, at, counts);
    cost.cycles += wait;
    counts.wait_prefetch += wait;
}

uint64_t MemorySystem::UsePrefetched(int32_t p, size_t level, CacheArray &c, size_t way, uint64_t at,
                                     CacheCounts &counts) {
    const uint32_t line = c.tag[way] & ~kMarkTags;
    std::unordered_map<uint32_t, uint64_t> &flying = in_flight_[level][static_cast<size_t>(p)];
    PrefetchCounts &pc = level ? counts.l2_prefetch : counts.l1_prefetch;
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
    Trigger(p, level, line, at);
    return wait;
}

void MemorySystem::LeftUnused(int32_t p, size_t level, uint32_t tag) {
    in_flight_[level][static_cast<size_t>(p)].erase(tag & ~kMarkTags);
    CacheCounts &counts = counts_[static_cast<size_t>(p)][latest_[static_cast<size_t>(p)]];
    ++(level ? counts.l2_prefetch : counts.l1_prefetch).useless;
}

void MemorySystem::IssuePrefetches(int32_t p, CacheCounts &counts) {
    // A prefetch may trigger another level's prefetcher, which joins the queue behind it.
    for (size_t k = 0; k < queue_.size(); ++k) {
        const Candidate candidate = queue_[k];
        Prefetch(p, candidate, counts);
    }
    queue_.clear();
}

void MemorySystem::Prefetch(int32_t p, const Candidate &k, CacheCounts &counts) {
    const uint32_t line = k.line;
    const uint64_t bit = Bit(p);
    CacheArray &c1 = l1_[static_cast<size_t>(p)];
    CacheArray *c2 = l2_.empty() ? nullptr : &l2_[static_cast<size_t>(p)];
    if (k.level == 0 && c1.Find(line) >= 0) return;
    const int32_t at2 = c2 ? c2->Find(line) : -1;
    if (k.level == 1 && at2 >= 0) return;  // held already: nothing to fetch
    PrefetchCounts &pc = k.level ? counts.l2_prefetch : counts.l1_prefetch;
    ++pc.issued;
    const auto mark = [&](CacheArray &c, size_t way, size_t level, uint64_t ready) {
        c.tag[way] |= CacheArray::kPrefetchTag;
        in_flight_[level][static_cast<size_t>(p)][line] = ready;
    };

    // An L1 prefetch the L2 serves: a request reaching the L2 as a demand's would (an L2 prefetch's line is
    // used by it).
    if (at2 >= 0) {
        const auto w2 = static_cast<size_t>(at2);
        // Still on its way to the L2: this fill follows it (and no demand waits for either).
        const uint64_t behind = (c2->tag[w2] & CacheArray::kPrefetchTag) ? UsePrefetched(p, 1, *c2, w2, k.at, counts) : 0;
        c2->Touch(w2);
        const uint32_t victim = c1.Victim(line);  // in the L2 as well: nothing to write back
        LeaveWay(p, 0, c1, victim);
        c1.Put(victim, line);
        c1.Touch(victim);
        SetWay(c1, victim, c2->flags[w2]);
        c1.pending[victim] = c2->pending[w2];
        mark(c1, victim, 0, k.at + behind + config_.l2->cycles);
        return;
    }
    if (k.level == 0 && c2) Trigger(p, 1, line, k.at);  // the L2's miss

    // From beyond the private hierarchy, as a load's miss, into the L2 and (for the L1's) the L1.
    Entry &e = Lookup(line);
    bool taken = e.dirty >= 0 && e.dirty != p;
    for (uint64_t others = e.holders & ~bit; others && !taken; others &= others - 1) {
        const auto q = static_cast<size_t>(__builtin_ctzll(others));
        CacheArray &held = l2_.empty() ? l1_[q] : l2_[q];
        const int32_t at = held.Find(line);
        taken = at >= 0 && (held.flags[static_cast<size_t>(at)] & kExclusive);
    }
    CacheCounts unused;  // what a demand would count: a prefetch counts only its own
    AccessCost cost;
    Fetch(p, k.at, line, e, false, unused, cost);
    pc.taken += taken;
    const uint64_t ready = k.at + cost.cycles;
    if (e.stolen & bit) lost_.erase(Key(line, p));  // the line is back: no sharing miss is pending on it
    const uint8_t flags = (e.holders & ~bit) == 0 ? kExclusive : 0;
    if (c2) {
        const uint32_t victim = c2->Victim(line);
        LeaveWay(p, 1, *c2, victim);
        if (c2->tag[victim] != kInvalid) Evict(p, k.at, c2->tag[victim] & ~kMarkTags, c2->flags[victim], counts);
        c2->Put(victim, line);
        c2->Touch(victim);
        SetWay(*c2, victim, flags);
        c2->pending[victim] = 0;
        if (k.level == 1) mark(*c2, victim, 1, ready);
    }
    if (k.level == 0) {
        const uint32_t victim = c1.Victim(line);
        LeaveWay(p, 0, c1, victim);
        if (c1.tag[victim] != kInvalid && !c2) Evict(p, k.at, c1.tag[victim] & ~kMarkTags, c1.flags[victim], counts);
        c1.Put(victim, line);
        c1.Touch(victim);
        SetWay(c1, victim, flags);
        c1.pending[victim] = 0;
        mark(c1, victim, 0, ready);
    }
    e.holders |= bit;
    e.ever |= bit;
    e.stolen &= ~bit;
}
