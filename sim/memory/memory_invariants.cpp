// zavi-sim: the memory system's own rules, checked (see memory_system.h's
// CheckInvariants). The directory leads: each entry it has given out is
// checked against every processor's copies of its line and every die's
// L3; the copies found are then counted against what each array holds, so
// that a copy the directory does not know is found too (and then looked for
// in its array, to say which), at a cost of the lines held and touched
// rather than of the caches' size.
#include <inttypes.h>
#include <stdio.h>

#include "memory/memory_system.h"

namespace {

std::string Hex(uint64_t v) {
    char text[24];
    snprintf(text, sizeof text, "%#" PRIx64, v);
    return text;
}

std::string Of(uint32_t line) { return "line " + Hex(line) + ": "; }

}  // namespace

std::string MemorySystem::CheckInvariants() const {
    if (exhausted_) return {};
    if (!queue_.empty()) return "prefetches are queued between accesses";
    for (size_t p = 0; p < processors(); ++p)
        if (latest_[p] >= phases_) return "processor " + std::to_string(p) + "'s latest phase is past the phases";
    Found found;
    found.l1.assign(processors(), 0);
    found.l2.assign(l2_.size(), 0);
    found.l3.assign(l3_.size(), 0);
    found.marked_l1.assign(processors(), 0);
    found.marked_l2.assign(l2_.size(), 0);
    for (const uint32_t leaf : leaves_)
        for (uint32_t word = 0; word < (1u << kLeafBits) / 64; ++word)
            for (uint64_t given = directory_[leaf]->looked_up[word]; given; given &= given - 1) {
                const uint32_t i = word * 64 + static_cast<uint32_t>(__builtin_ctzll(given));
                const uint32_t line = leaf << kLeafBits | i;
                if (std::string fault = EntryFault(line, directory_[leaf]->entries[i], found); !fault.empty())
                    return fault;
            }
    if (std::string fault = FoundFault(found); !fault.empty()) return fault;
    return RecordsFault();
}

// An entry: its holders are the processors whose hierarchies hold the line, its dirty owner one of them that
// stored last; nobody holds a line it lost; an L3 holds it only if the entry says it ever did; every bit is
// of a processor (or die) there is.
std::string MemorySystem::EntryFault(uint32_t line, const Entry &e, Found &found) const {
    const uint64_t there = processors() >= 64 ? ~uint64_t{0} : (uint64_t{1} << processors()) - 1;  // no shift by 64
    if ((e.holders | e.ever | e.stolen) & ~there) return Of(line) + "the directory names a processor there is not";
    if (e.l3_ever >> l3_.size()) return Of(line) + "the directory names an L3 there is not";
    if (e.writer >= static_cast<int32_t>(processors())) return Of(line) + "its last writer is no processor";
    if (e.holders & ~e.ever) return Of(line) + "a holder never held it";
    if (e.stolen & ~e.ever || e.stolen & e.holders) return Of(line) + "a processor lost it and holds it";
    if (e.dirty >= 0 && (!(e.holders & Bit(e.dirty)) || e.writer != e.dirty))
        return Of(line) + "its dirty owner " + std::to_string(e.dirty) + " holds no copy or did not store last";
    // The holders' copies, at each level (a copy of another's is an array's line not found: FoundFault).
    for (uint64_t holders = e.holders; holders; holders &= holders - 1) {
        const int32_t q = __builtin_ctzll(holders);
        const size_t top = l2_.empty() ? 0 : 1;
        for (size_t level = 0; level <= top; ++level) {
            const int32_t at = (level ? l2_ : l1_)[static_cast<size_t>(q)].Find(line);
            if (level == top && at < 0)
                return Of(line) + "the directory's holders are " + Hex(e.holders) + ", and processor " +
                       std::to_string(q) + " holds no copy";
            if (at < 0) continue;
            if (std::string fault = CopyFault(q, level, static_cast<size_t>(at), e, found); !fault.empty())
                return fault;
        }
    }
    for (uint32_t d = 0; d < l3_.size(); ++d) {
        const int32_t at = e.l3_ever >> d & 1 ? l3_[d].Find(line) : -1;
        if (at < 0) continue;
        ++found.l3[d];
        const auto way = static_cast<size_t>(at);
        if (l3_[d].tag[way] & kMarkTags || l3_[d].flags[way] & ~kDirty)
            return Of(line) + "the L3 of die " + std::to_string(d) + " holds it with a private level's marks";
    }
    return {};
}

// p's copy at a way of a private level: its marks are its flags', an L1 copy is its L2's (inclusion, the same
// flags), and the top level's copy is what the directory says of p.
std::string MemorySystem::CopyFault(int32_t p, size_t level, size_t way, const Entry &e, Found &found) const {
    const CacheArray &c = (level ? l2_ : l1_)[static_cast<size_t>(p)];
    const uint32_t line = c.LineAt(way);
    const uint8_t flags = c.flags[way];
    const auto whose = [&] { return Of(line) + "processor " + std::to_string(p) + "'s L" + std::to_string(level + 1) + " "; };
    ++(level ? found.l2 : found.l1)[static_cast<size_t>(p)];
    if (c.stamp[way] > c.uses) return whose() + "copy is younger than its array's uses";
    if (flags & ~(kStateBits | kTrack | kPending) || (flags & kStateBits) == kDirty)
        return whose() + "copy has flags " + Hex(flags) + ", of no state";
    if (((c.tag[way] & kPendingTag) != 0) != ((flags & kPending) != 0))
        return whose() + "copy's tag marks a pending miss and its flags do not, or the reverse";
    const bool marked = (c.tag[way] & CacheArray::kPrefetchTag) != 0;
    const bool flying = !in_flight_[level].empty() && in_flight_[level][static_cast<size_t>(p)].count(line) != 0;
    if (marked != flying) return whose() + "copy's tag marks a prefetch and none is in flight, or the reverse";
    (level ? found.marked_l2 : found.marked_l1)[static_cast<size_t>(p)] += marked;
    if (level == 0 && !l2_.empty()) {
        const CacheArray &c2 = l2_[static_cast<size_t>(p)];
        const int32_t at2 = c2.Find(line);
        if (at2 < 0) return whose() + "holds it and the L2 does not";
        const auto w2 = static_cast<size_t>(at2);
        if (c2.flags[w2] != flags || ((flags & kPending) && c2.pending[w2] != c.pending[way]))
            return whose() + "copy's flags " + Hex(flags) + " are not the L2's " + Hex(c2.flags[w2]);
        return {};
    }
    if ((StateOf(flags) == kModified) != (e.dirty == p))
        return whose() + "copy is " + (StateOf(flags) == kModified ? "M" : StateOf(flags) == kExclusive ? "E" : "S") +
               " and the directory's dirty owner is " + std::to_string(e.dirty);
    if (StateOf(flags) != kShared && e.holders != Bit(p))
        return whose() + "copy is exclusive and the directory's holders are " + Hex(e.holders);
    const bool tracked = !recent_.empty() && recent_.count(line) != 0;
    if (((flags & kTrack) != 0) != tracked || ((flags & kTrack) && StateOf(flags) != kModified))
        return whose() + "copy's tracking mark is not whether its stores are tracked, or it is not modified";
    const auto lost = lost_.empty() ? lost_.end() : lost_.find(Key(line, p));
    if (((flags & kPending) != 0) != (lost != lost_.end() && lost->second.pending >= 0))
        return whose() + "copy's pending mark is not whether a sharing miss is pending on it";
    return {};
}

// Every line an array holds was found from the directory (its own set searched: a line held twice, or in
// another set, is not), every prefetch in flight is a marked copy; a wide set's map and lists are its lines.
std::string MemorySystem::FoundFault(const Found &found) const {
    const std::vector<CacheArray> *levels[] = {&l1_, &l2_, &l3_};
    const std::vector<uint32_t> *counted[] = {&found.l1, &found.l2, &found.l3};
    for (size_t level = 0; level < 3; ++level)
        for (size_t i = 0; i < levels[level]->size(); ++i) {
            const CacheArray &c = (*levels[level])[i];
            const std::string which = "the L" + std::to_string(level + 1) + " of " + std::to_string(i);
            if ((*counted[level])[i] != c.held) {
                if (const std::string stray = StrayFault(level, i); !stray.empty()) return which + ": " + stray;
                return which + " holds " + std::to_string(c.held) + " lines and the directory's entries find " +
                       std::to_string((*counted[level])[i]);
            }
            if (const std::string fault = c.wide ? c.WideFault() : std::string(); !fault.empty())
                return which + ": " + fault;
        }
    for (size_t level = 0; level < 2; ++level)
        for (size_t p = 0; p < in_flight_[level].size(); ++p)
            if ((level ? found.marked_l2 : found.marked_l1)[p] != in_flight_[level][p].size())
                return "processor " + std::to_string(p) + "'s L" + std::to_string(level + 1) +
                       " has prefetches in flight that no copy is marked for";
    return {};
}

// Which line of an array the directory's entries did not find: a line twice or in another set (the array's
// own check), a private copy of a processor the directory does not name, an L1 line its L2 lacks, an L3's
// line its entry says it never held. Every way is read: only once a count is found wrong.
std::string MemorySystem::StrayFault(size_t level, size_t i) const {
    const CacheArray &c = (level == 0 ? l1_ : level == 1 ? l2_ : l3_)[i];
    if (std::string fault = c.Fault(); !fault.empty()) return fault;
    for (size_t way = 0; way < c.tag.size(); ++way) {
        if (!c.Holds(way)) continue;
        const uint32_t line = c.LineAt(way);
        const Entry *e = Find(line);
        if (level == 2 ? !e || !(e->l3_ever >> i & 1) : !e || !(e->holders & Bit(static_cast<int32_t>(i))))
            return Of(line) + "held here, and the directory names no such copy";
        if (level == 0 && !l2_.empty() && l2_[i].Find(line) < 0) return Of(line) + "held here, and the L2 does not";
    }
    return {};
}

// A tracked tenure's owner holds the line dirty while another has lost it; a record of a lost line is of a
// processor that has lost it, or holds it with its miss pending.
std::string MemorySystem::RecordsFault() const {
    for (const auto &[line, words] : recent_) {
        const Entry *e = Find(line);
        if (!e || e->dirty < 0 || !(e->stolen & ~Bit(e->dirty)))
            return Of(line) + "its stores are tracked and no other processor has lost it to its dirty owner";
    }
    for (const auto &[key, lost] : lost_) {
        const auto line = static_cast<uint32_t>(key >> kProcessorBits);
        const auto q = static_cast<int32_t>(key & (kMostProcessors - 1));
        const Entry *e = Find(line);
        if (q >= static_cast<int32_t>(processors()) || !e) return Of(line) + "a record of a lost line of no processor";
        if (lost.pending >= static_cast<int32_t>(phases_)) return Of(line) + "a sharing miss pending in no phase";
        const bool held = Top(q).Find(line) >= 0;
        if (lost.pending < 0 ? held || !(e->stolen & Bit(q)) : !held)
            return Of(line) + "processor " + std::to_string(q) + "'s record of having lost it is not what it holds";
    }
    return {};
}
