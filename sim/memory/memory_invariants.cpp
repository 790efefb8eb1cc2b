// zavi-sim: the memory system's own rules, checked (see memory_system.h's
// CheckInvariants): every copy against its level's other copy, its marks
// and the directory; every directory entry against the copies; the records
// of lost lines, tracked tenures and prefetches in flight against both.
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
    const std::vector<CacheArray> *levels[] = {&l1_, &l2_, &l3_};
    for (size_t level = 0; level < 3; ++level)
        for (size_t i = 0; i < levels[level]->size(); ++i)
            if (const std::string fault = (*levels[level])[i].Fault(); !fault.empty())
                return "the L" + std::to_string(level + 1) + " of " + std::to_string(i) + ": " + fault;
    for (int32_t p = 0; p < static_cast<int32_t>(processors()); ++p)
        for (const size_t level : {1, 0}) {
            if (level == 1 && l2_.empty()) continue;
            const CacheArray &c = (level ? l2_ : l1_)[static_cast<size_t>(p)];
            for (size_t way = 0; way < c.tag.size(); ++way)
                if (c.Holds(way))
                    if (const std::string fault = CopyFault(p, level, way); !fault.empty()) return fault;
        }
    for (uint32_t d = 0; d < l3_.size(); ++d)
        for (size_t way = 0; way < l3_[d].tag.size(); ++way) {
            if (!l3_[d].Holds(way)) continue;
            const uint32_t line = l3_[d].LineAt(way);
            const Entry *e = Find(line);
            if (l3_[d].tag[way] & kMarkTags || l3_[d].flags[way] & ~kDirty)
                return Of(line) + "the L3 of die " + std::to_string(d) + " holds it with a private level's marks";
            if (!e || !(e->l3_ever >> d & 1))
                return Of(line) + "the L3 of die " + std::to_string(d) + " holds it, and the directory says it never did";
        }
    for (const uint32_t leaf : leaves_)
        for (uint32_t i = 0; i < uint32_t{1} << kLeafBits; ++i) {
            const Entry &e = directory_[leaf][i];
            if (!(e.holders | e.ever | e.stolen | e.l3_ever) && e.dirty < 0 && e.writer < 0) continue;
            if (const std::string fault = EntryFault(leaf << kLeafBits | i, e); !fault.empty()) return fault;
        }
    return RecordsFault();
}

// p's copy at a way of a private level, which holds a line: its marks are its flags', an L1 copy is its L2's
// (inclusion, the same flags), and the top level's copy is what the directory says of p.
std::string MemorySystem::CopyFault(int32_t p, size_t level, size_t way) const {
    const CacheArray &c = (level ? l2_ : l1_)[static_cast<size_t>(p)];
    const uint32_t line = c.LineAt(way);
    const uint8_t flags = c.flags[way];
    const auto whose = [&] { return Of(line) + "processor " + std::to_string(p) + "'s L" + std::to_string(level + 1) + " "; };
    if (flags & ~(kStateBits | kTrack | kPending) || (flags & kStateBits) == kDirty)
        return whose() + "copy has flags " + Hex(flags) + ", of no state";
    if (((c.tag[way] & kPendingTag) != 0) != ((flags & kPending) != 0))
        return whose() + "copy's tag marks a pending miss and its flags do not, or the reverse";
    const bool marked = (c.tag[way] & CacheArray::kPrefetchTag) != 0;
    const bool flying = !in_flight_[level].empty() && in_flight_[level][static_cast<size_t>(p)].count(line) != 0;
    if (marked != flying) return whose() + "copy's tag marks a prefetch and none is in flight, or the reverse";
    if (level == 0 && !l2_.empty()) {
        const CacheArray &c2 = l2_[static_cast<size_t>(p)];
        const int32_t at2 = c2.Find(line);
        if (at2 < 0) return whose() + "holds it and the L2 does not";
        const auto w2 = static_cast<size_t>(at2);
        if (c2.flags[w2] != flags || ((flags & kPending) && c2.pending[w2] != c.pending[way]))
            return whose() + "copy's flags " + Hex(flags) + " are not the L2's " + Hex(c2.flags[w2]);
        return {};
    }
    const Entry *e = Find(line);
    if (!e || !(e->holders & Bit(p))) return whose() + "copy is not among the directory's holders";
    if ((StateOf(flags) == kModified) != (e->dirty == p))
        return whose() + "copy is " + (StateOf(flags) == kModified ? "M" : StateOf(flags) == kExclusive ? "E" : "S") +
               " and the directory's dirty owner is " +
               std::to_string(e->dirty);
    if (StateOf(flags) != kShared && e->holders != Bit(p))
        return whose() + "copy is exclusive and the directory's holders are " + Hex(e->holders);
    const bool tracked = !recent_.empty() && recent_.count(line) != 0;
    if (((flags & kTrack) != 0) != tracked || ((flags & kTrack) && StateOf(flags) != kModified))
        return whose() + "copy's tracking mark is not whether its stores are tracked, or it is not modified";
    const auto lost = lost_.empty() ? lost_.end() : lost_.find(Key(line, p));
    if (((flags & kPending) != 0) != (lost != lost_.end() && lost->second.pending >= 0))
        return whose() + "copy's pending mark is not whether a sharing miss is pending on it";
    return {};
}

// An entry: its holders hold copies (the copies' checks find every copy among them), its dirty owner is one
// of them that stored last; nobody holds a line it lost; every bit is of a processor (or die) there is.
std::string MemorySystem::EntryFault(uint32_t line, const Entry &e) const {
    const uint64_t there = processors() >= 64 ? ~uint64_t{0} : (uint64_t{1} << processors()) - 1;  // no shift by 64
    if ((e.holders | e.ever | e.stolen) & ~there) return Of(line) + "the directory names a processor there is not";
    if (e.l3_ever >> l3_.size()) return Of(line) + "the directory names an L3 there is not";
    if (e.writer >= static_cast<int32_t>(processors())) return Of(line) + "its last writer is no processor";
    if (e.holders & ~e.ever) return Of(line) + "a holder never held it";
    if (e.stolen & ~e.ever || e.stolen & e.holders) return Of(line) + "a processor lost it and holds it";
    if (e.dirty >= 0 && (!(e.holders & Bit(e.dirty)) || e.writer != e.dirty))
        return Of(line) + "its dirty owner " + std::to_string(e.dirty) + " holds no copy or did not store last";
    for (uint64_t holders = e.holders; holders; holders &= holders - 1) {
        const int32_t q = __builtin_ctzll(holders);
        if (Top(q).Find(line) < 0)
            return Of(line) + "the directory's holders are " + Hex(e.holders) + ", and processor " + std::to_string(q) +
                   " holds no copy";
    }
    return {};
}

// A tracked tenure's owner holds the line dirty while another has lost it; a record of a lost line is of a
// processor that has lost it, or holds it with its miss pending; a prefetch in flight is a marked copy (the
// copies' checks count the rest).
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
    for (size_t level = 0; level < 2; ++level)
        for (size_t p = 0; p < in_flight_[level].size(); ++p) {
            size_t marked = 0;
            const CacheArray &c = (level ? l2_ : l1_)[p];
            for (size_t way = 0; way < c.tag.size(); ++way) marked += c.Holds(way) && (c.tag[way] & CacheArray::kPrefetchTag);
            if (marked != in_flight_[level][p].size())
                return "processor " + std::to_string(p) + "'s L" + std::to_string(level + 1) +
                       " has prefetches in flight that no copy is marked for";
        }
    return {};
}
