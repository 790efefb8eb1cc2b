// zavi-sim: a line from beyond a processor's private caches (see
// memory_system.h): from the processor holding it dirty, an L3 (its die's,
// or a die-mate's copy as the L3 would serve it), another die or the
// memory; the time it takes on the way (line contention, bandwidth) and the
// others' copies it leaves as the protocol says.
#include "memory/memory_system.h"

MemorySystem::Supply MemorySystem::Source(int32_t p, uint32_t line, const Entry &e) const {
    const uint32_t die = dies_.die(p);
    Supply s;
    if (e.dirty >= 0 && e.dirty != p) {
        s.from = Supply::From::kOwner;
        s.across = dies_.die(e.dirty) != die;
        s.cycles = s.across ? cross_die_cycles_ : transfer_cycles_;
        return s;
    }
    if (l3_.empty()) {
        s.cycles = config_.memory_cycles;
        return s;
    }
    s.l3_way = l3_[die].Find(line);
    s.l3_cold = !(e.l3_ever >> die & 1);
    if (s.l3_way >= 0) s.from = Supply::From::kL3;
    else if (l3_.size() > 1 && (e.holders & dies_.mask(die) & ~Bit(p))) s.from = Supply::From::kDie;
    else if (l3_.size() > 1 && HeldAcross(line, die, e)) s.from = Supply::From::kAcross;
    s.across = s.from == Supply::From::kAcross;
    s.cycles = s.from == Supply::From::kMemory   ? config_.memory_cycles
               : s.from == Supply::From::kAcross ? cross_die_cycles_
                                                 : config_.l3->cycles;
    return s;
}

MemorySystem::Supply MemorySystem::Fetch(int32_t p, uint64_t at, uint32_t line, Entry &e, bool store,
                                         CacheCounts &counts) {
    const uint32_t die = dies_.die(p);
    Supply s = Source(p, line, e);
    s.queued = Contend(line, at, s.cycles);
    const uint64_t start = at + s.queued;
    s.wait = Transport(p, die, start);
    const uint64_t there = start + s.wait;  // at the L3 (die's), with room on its path
    if (s.from == Supply::From::kOwner) {
        const int32_t owner = e.dirty;
        if (store) {
            Invalidate(owner, line, e, counts);
        } else {
            EndTenure(line, e);
            SetFlags(owner, line, 0, kModified | kTrack);
            e.dirty = -1;
        }
    } else if (!l3_.empty()) {
        if (s.from == Supply::From::kL3) {
            l3_[die].Touch(static_cast<size_t>(s.l3_way));
        } else {
            if (s.from == Supply::From::kMemory && memory_bandwidth_) s.memory_wait = memory_bandwidth_->Request(there, p);
            FillL3(p, die, there, line, false);
        }
        e.l3_ever |= uint32_t{1} << die;
    }
    if (store) DropAcross(line, die, e);

    // The others' copies: invalidated by a store, no longer alone after a load.
    if (store) {
        InvalidateOthers(p, line, e, counts);
        return s;
    }
    uint64_t others = e.holders & ~Bit(p);
    while (others) {
        const int32_t q = __builtin_ctzll(others);
        others &= others - 1;
        s.shared |= StateOf(SetFlags(q, line, 0, kExclusive)) != kShared;
    }
    return s;
}

void MemorySystem::CountSupply(const Supply &s, CacheCounts &counts) const {
    using From = Supply::From;
    counts.wait_line += s.queued;
    (l3_.empty() ? counts.wait_memory : counts.wait_l3) += s.wait;
    counts.wait_memory += s.memory_wait;
    if (s.from == From::kOwner) {
        ++counts.transfers;
    } else if (!l3_.empty()) {
        ++counts.l3.references;
        if (s.from == From::kAcross || s.from == From::kMemory) {
            ++counts.l3.misses;
            ++(s.l3_cold ? counts.l3.cold : counts.l3.capacity);
        }
    }
    counts.cross_die += s.across;
    uint64_t &stall = s.across                  ? counts.stall_cross_die
                      : s.from == From::kOwner  ? counts.stall_transfer
                      : s.from == From::kMemory ? counts.stall_memory
                                                : counts.stall_l3;
    stall += s.cycles;
}

uint64_t MemorySystem::Transport(int32_t p, uint32_t die, uint64_t now) {
    if (!l3_.empty()) return l3_bandwidth_.empty() ? 0 : l3_bandwidth_[die].Request(now, p);
    return memory_bandwidth_ ? memory_bandwidth_->Request(now, p) : 0;
}

uint64_t MemorySystem::Contend(uint32_t line, uint64_t now, uint64_t hold) {
    return lines_ ? lines_->Request(line, now, hold) : 0;
}

bool MemorySystem::HeldAcross(uint32_t line, uint32_t die, const Entry &e) const {
    if (e.holders & ~dies_.mask(die)) return true;
    for (uint32_t d = 0; d < l3_.size(); ++d)
        if (d != die && (e.l3_ever >> d & 1) && l3_[d].Find(line) >= 0) return true;
    return false;
}

// The other dies' copies are stale once a store makes the line this processor's.
void MemorySystem::DropAcross(uint32_t line, uint32_t die, const Entry &e) {
    if (l3_.size() < 2) return;
    for (uint32_t d = 0; d < l3_.size(); ++d)
        if (d != die && (e.l3_ever >> d & 1)) {
            const int32_t at = l3_[d].Find(line);
            if (at >= 0) l3_[d].Drop(static_cast<size_t>(at));
        }
}

void MemorySystem::FillL3(int32_t p, uint32_t die, uint64_t now, uint32_t line, bool dirty) {
    CacheArray &c = l3_[die];
    int32_t at = c.Find(line);
    if (at < 0) {
        const uint32_t victim = c.Victim(line);
        // The victim's dirty data goes to memory behind the requester's back: room taken, no one waits.
        if (c.Holds(victim) && (c.flags[victim] & kDirty) && memory_bandwidth_) memory_bandwidth_->Request(now, p);
        c.Put(victim, line);
        c.flags[victim] = 0;
        at = static_cast<int32_t>(victim);
    }
    const auto way = static_cast<size_t>(at);
    c.Touch(way);
    if (dirty) c.flags[way] |= kDirty;
}
