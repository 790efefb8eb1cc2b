// zavi-sim: one line's request through a processor's private caches (see
// memory_system.h): a demand's or a prefetch's, the one path of both; the
// kinds of misses, the placement of a line, the owner's stores tracked,
// the copies invalidated and evicted.
#include "memory/memory_system.h"

void MemorySystem::Line(const Request &r, uint64_t now, CacheCounts &counts, AccessCost &cost) {
    CacheArray &own = Private(r.p, r.level);
    const int32_t at = own.Find(r.line);
    if (r.prefetch) {
        if (at >= 0) return;  // held already: nothing to fetch
        ++Prefetches(r.level, counts).issued;
    } else {
        ++counts.references;
    }
    if (at >= 0) {
        const auto way = static_cast<size_t>(at);
        if (own.tag[way] & CacheArray::kPrefetchTag) FoundPrefetched(r, 0, own, way, now + cost.cycles, counts, cost);
        own.Touch(way);
        if (l1_cycles_) {
            cost.cycles += l1_cycles_;
            counts.stall_l1 += l1_cycles_;
        }
        // The common hits need nothing more: a store to a line held modified and untracked, a load of a line
        // whose sharing miss (if any) is settled.
        const uint8_t flags = own.flags[way];
        if (r.store ? flags == kModified : !(flags & kPending)) return;
        return Update(r, now + cost.cycles, at, counts, cost);
    }
    Entry &e = Lookup(r.line);
    if (!r.prefetch) {
        ++counts.misses;
        ++cost.misses;
        if (e.writer >= 0 && e.writer != r.p) ++counts.remote;
        Trigger(r.p, 0, r.line, now + cost.cycles);
    }
    // An L1 miss that the L2 may serve (the L2's own prefetch has missed it already).
    if (!l2_.empty()) {
        const int32_t at2 = r.level ? -1 : l2_[static_cast<size_t>(r.p)].Find(r.line);
        if (!r.prefetch) ++counts.l2.references;
        if (at2 >= 0) return FromL2(r, now, static_cast<size_t>(at2), counts, cost);
        if (!r.prefetch) ++counts.l2.misses;
        if (r.level == 0) Trigger(r.p, 1, r.line, now + cost.cycles);
    }
    FromBeyond(r, now, e, counts, cost);
}

void MemorySystem::Update(const Request &r, uint64_t now, int32_t l1_way, CacheCounts &counts, AccessCost &cost) {
    const CacheArray &c = l1_[static_cast<size_t>(r.p)];
    const uint8_t flags = c.flags[static_cast<size_t>(l1_way)];
    if ((flags & kPending) && (r.words & c.pending[static_cast<size_t>(l1_way)])) CheckPending(r.p, r.line);
    if (!r.store) return;
    Entry &e = Lookup(r.line);
    if (StateOf(flags) == kModified) {
        if (flags & kTrack) recent_[r.line] |= r.words;  // tracked while another has lost the line
        return;
    }
    if (StateOf(flags) == kShared) {
        ++counts.upgrades;
        // Within the die (always, without dies) or across.
        const bool across = (e.holders & ~Bit(r.p) & ~dies_.mask(dies_.die(r.p))) != 0;
        const uint64_t cycles = across ? cross_die_cycles_ : config_.upgrade_cycles;
        const uint64_t queued = Contend(r.line, now, cycles);
        counts.wait_line += queued;
        cost.cycles += queued + cycles;
        if (across) {
            ++counts.cross_die_upgrades;
            counts.stall_cross_die += cycles;
        } else {
            counts.stall_upgrade += cycles;
        }
        InvalidateOthers(r.p, r.line, e, counts);
    }
    Own(r.p, r.line, l1_way, e, r.words);
}

// The L1 lost the line to a replacement (its own or its L2's): the copy's state is the L2's.
void MemorySystem::FromL2(const Request &r, uint64_t now, size_t w2, CacheCounts &counts, AccessCost &cost) {
    CacheArray &c2 = l2_[static_cast<size_t>(r.p)];
    // Still on its way to the L2 (a prefetch's): this request follows it.
    if (c2.tag[w2] & CacheArray::kPrefetchTag) FoundPrefetched(r, 1, c2, w2, now + cost.cycles, counts, cost);
    if (!r.prefetch) {
        ++counts.capacity;
        counts.stall_l2 += config_.l2->cycles;
    }
    cost.cycles += config_.l2->cycles;
    c2.Touch(w2);
    const uint32_t w1 = Place(r.p, 0, r.line, c2.flags[w2], c2.pending[w2], now, counts);
    CacheArray &c1 = l1_[static_cast<size_t>(r.p)];
    if (r.prefetch) return Mark(r.p, 0, c1, w1, now + cost.cycles);
    const uint8_t flags = c1.flags[w1];
    if (r.store ? flags != kModified : (flags & kPending) != 0)
        Update(r, now + cost.cycles, static_cast<int32_t>(w1), counts, cost);
}

void MemorySystem::FromBeyond(const Request &r, uint64_t now, Entry &e, CacheCounts &counts, AccessCost &cost) {
    const uint64_t bit = Bit(r.p);
    const uint64_t pending = Classify(r, e, counts);
    const uint64_t at = now + cost.cycles;
    const Supply s = Fetch(r.p, at, r.line, e, r.store, counts);
    cost.cycles += s.total();
    if (r.prefetch) Prefetches(r.level, counts).taken += s.from == Supply::From::kOwner || s.shared;
    else CountSupply(s, counts);

    // The line's place in the hierarchy: a store makes it modified here at once (what Own does for a hit,
    // without finding the ways again); a prefetch of the L2's fills the L2 alone.
    const bool track = r.store && (e.stolen & ~bit) != 0;
    const State state = r.store ? kModified : (e.holders & ~bit) == 0 ? kExclusive : kShared;
    const auto flags = static_cast<uint8_t>(state | (track ? kTrack : 0) | (pending ? kPending : 0));
    const uint64_t ready = now + cost.cycles;
    if (!l2_.empty()) {
        const uint32_t w2 = Place(r.p, 1, r.line, flags, pending, at, counts);
        if (r.prefetch && r.level == 1) Mark(r.p, 1, l2_[static_cast<size_t>(r.p)], w2, ready);
    }
    if (r.level == 0) {
        const uint32_t w1 = Place(r.p, 0, r.line, flags, pending, at, counts);
        if (r.prefetch) Mark(r.p, 0, l1_[static_cast<size_t>(r.p)], w1, ready);
    }
    e.holders |= bit;
    e.ever |= bit;
    e.stolen &= ~bit;
    if (r.store) {
        e.dirty = e.writer = static_cast<int8_t>(r.p);
        if (track) recent_[r.line] = r.words;
    }
}

uint64_t MemorySystem::Classify(const Request &r, Entry &e, CacheCounts &counts) {
    const uint64_t bit = Bit(r.p);
    if (r.prefetch) {
        if (e.stolen & bit) {
            EndTenure(r.line, e);  // the owner's stores so far are written
            lost_.erase(Key(r.line, r.p));
        }
        return 0;
    }
    LevelCounts ignored;
    LevelCounts &l2 = l2_.empty() ? ignored : counts.l2;
    if (!(e.ever & bit)) {
        ++counts.cold;
        ++l2.cold;
        return 0;
    }
    if (!(e.stolen & bit)) {
        ++counts.capacity;
        ++l2.capacity;
        return 0;
    }
    ++counts.coherence;
    EndTenure(r.line, e);  // the owner's stores so far are written
    const auto it = lost_.find(Key(r.line, r.p));
    const uint64_t written = it != lost_.end() ? it->second.written : 0;
    if (r.words & written) {
        ++counts.true_sharing;
        ++l2.true_sharing;
        lost_.erase(it);
        return 0;
    }
    ++counts.false_sharing;
    ++l2.false_sharing;
    if (!written) {
        if (it != lost_.end()) lost_.erase(it);
        return 0;
    }
    it->second.pending = static_cast<int32_t>(r.phase);
    it->second.pending_l2 = !l2_.empty();
    return written;
}

uint32_t MemorySystem::Place(int32_t p, size_t level, uint32_t line, uint8_t flags, uint64_t pending, uint64_t now,
                             CacheCounts &counts) {
    CacheArray &c = Private(p, level);
    const uint32_t victim = c.Victim(line);
    LeaveWay(p, level, c, victim);
    if (c.Holds(victim) && (level == 1 || l2_.empty())) Evict(p, now, c.LineAt(victim), c.flags[victim], counts);
    c.Put(victim, line);
    c.Touch(victim);
    SetWay(c, victim, flags);
    c.pending[victim] = pending;
    return victim;
}

void MemorySystem::Own(int32_t p, uint32_t line, int32_t l1_way, Entry &e, uint64_t words) {
    e.dirty = e.writer = static_cast<int8_t>(p);
    DropAcross(line, dies_.die(p), e);
    const bool track = (e.stolen & ~Bit(p)) != 0;
    if (track) recent_[line] = words;
    const auto set = static_cast<uint8_t>(kModified | (track ? kTrack : 0)), clear = track ? uint8_t{0} : kTrack;
    CacheArray &c = l1_[static_cast<size_t>(p)];
    const auto way = static_cast<size_t>(l1_way);
    SetWay(c, way, static_cast<uint8_t>((c.flags[way] & ~clear) | set));
    if (l2_.empty()) return;
    CacheArray &c2 = l2_[static_cast<size_t>(p)];
    const int32_t at2 = c2.Find(line);
    if (at2 >= 0) SetWay(c2, static_cast<size_t>(at2), static_cast<uint8_t>((c2.flags[static_cast<size_t>(at2)] & ~clear) | set));
}

void MemorySystem::SetWay(CacheArray &c, size_t way, uint8_t flags) {
    c.flags[way] = flags;
    if (c.Holds(way)) c.tag[way] = (c.tag[way] & ~kPendingTag) | ((flags & kPending) ? kPendingTag : 0);
}

uint8_t MemorySystem::SetFlags(int32_t p, uint32_t line, uint8_t set, uint8_t clear) {
    uint8_t before = 0;
    for (std::vector<CacheArray> *level : {&l1_, &l2_}) {
        if (level->empty()) continue;
        CacheArray &c = (*level)[static_cast<size_t>(p)];
        const int32_t at = c.Find(line);
        if (at >= 0) {
            const auto way = static_cast<size_t>(at);
            before = c.flags[way];
            SetWay(c, way, static_cast<uint8_t>((c.flags[way] & ~clear) | set));
        }
    }
    return before;
}

// The owner's stores of its tenure become what each processor that has lost the line will find written. A
// tenure is tracked exactly while recent_ holds its line (and the owner's copy has kTrack), so an untracked
// one, the common case, costs nothing here.
void MemorySystem::EndTenure(uint32_t line, Entry &e) {
    if (e.dirty < 0 || recent_.empty()) return;
    const auto it = recent_.find(line);
    if (it == recent_.end()) return;
    uint64_t lost = e.stolen;
    while (lost) {
        const int32_t r = __builtin_ctzll(lost);
        lost &= lost - 1;
        lost_[Key(line, r)].written |= it->second;
    }
    recent_.erase(it);
    SetFlags(e.dirty, line, 0, kTrack);
}

void MemorySystem::Invalidate(int32_t q, uint32_t line, Entry &e, CacheCounts &counts) {
    for (size_t level = 0; level < (l2_.empty() ? 1u : 2u); ++level) {
        CacheArray &c = Private(q, level);
        const int32_t at = c.Find(line);
        if (at < 0) continue;
        LeaveWay(q, level, c, static_cast<size_t>(at));
        c.Drop(static_cast<size_t>(at));
    }
    if (e.dirty == q) {
        EndTenure(line, e);
        e.dirty = -1;
    }
    e.holders &= ~Bit(q);
    e.stolen |= Bit(q);
    lost_[Key(line, q)] = Lost{};  // a false sharing miss still pending stays false
    if ((lost_.size() & 0xfff) == 0) CheckGrowth();
    ++counts_[static_cast<size_t>(q)][latest_[static_cast<size_t>(q)]].invalidations_received;
    ++counts.invalidations_sent;
}

void MemorySystem::InvalidateOthers(int32_t p, uint32_t line, Entry &e, CacheCounts &counts) {
    uint64_t others = e.holders & ~Bit(p);
    while (others) {
        const int32_t q = __builtin_ctzll(others);
        others &= others - 1;
        Invalidate(q, line, e, counts);
    }
}

// An access to a word another wrote: the pending false sharing miss was true sharing.
void MemorySystem::CheckPending(int32_t p, uint32_t line) {
    const auto it = lost_.find(Key(line, p));
    if (it != lost_.end() && it->second.pending >= 0) {
        CacheCounts &counts = counts_[static_cast<size_t>(p)][static_cast<size_t>(it->second.pending)];
        --counts.false_sharing;
        ++counts.true_sharing;
        if (it->second.pending_l2) {
            --counts.l2.false_sharing;
            ++counts.l2.true_sharing;
        }
        lost_.erase(it);
    }
    SetFlags(p, line, 0, kPending);
}

// The private hierarchy of p gives up a line to a replacement of its own.
void MemorySystem::Evict(int32_t p, uint64_t now, uint32_t line, uint8_t flags, CacheCounts &counts) {
    if (!l2_.empty()) {  // inclusion: the L1's copy goes with the L2's
        CacheArray &c = l1_[static_cast<size_t>(p)];
        const int32_t at = c.Find(line);
        if (at >= 0) {
            LeaveWay(p, 0, c, static_cast<size_t>(at));
            c.Drop(static_cast<size_t>(at));
        }
    }
    Entry &old = Lookup(line);  // a leaf once made stays where it is, so the caller's entry is still valid
    old.holders &= ~Bit(p);
    if (old.dirty == p) {
        EndTenure(line, old);
        old.dirty = -1;
    }
    // A copy has a record in lost_ only while its miss is pending (and then the flag says so): that miss
    // stays false.
    if (flags & kPending) lost_.erase(Key(line, p));
    if (StateOf(flags) != kModified) return;
    ++counts.writebacks;
    if (!l3_.empty()) {
        const uint32_t die = dies_.die(p);
        if (!l3_bandwidth_.empty()) l3_bandwidth_[die].Request(now, p);
        FillL3(p, die, now, line, true);
        old.l3_ever |= uint32_t{1} << die;
    } else if (memory_bandwidth_) {
        memory_bandwidth_->Request(now, p);
    }
}
