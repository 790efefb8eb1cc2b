// zavi-sim: the data-cache model (see cache_model.h): the caches and their directory.
#include "cache_model.h"

#include <algorithm>

#include "error.h"

namespace {

constexpr uint32_t kInvalid = UINT32_MAX;  // no line: line numbers are below 2^30
// A line with both flags set can be stored to again without a look in the directory; kExclusive
// alone means no other cache holds it.
constexpr uint8_t kDirty = 1, kExclusive = 2;
constexpr int32_t kMostProcessors = 64;  // a bit each in a directory entry
constexpr uint32_t kLeafBits = 12;

}  // namespace

CacheModel::CacheModel(const CacheGeometry &geometry, uint64_t miss_cycles)
    : geometry_(geometry), miss_cycles_(miss_cycles) {
    // Comes before the arithmetic, which needs a line size and a way count other than zero; Find's
    // mask also needs sets_ to be a power of two.
    CacheGeometry::Check(geometry.size, geometry.line, geometry.ways);
    line_shift_ = static_cast<uint32_t>(__builtin_ctzll(geometry.line));
    ways_ = static_cast<uint32_t>(geometry.ways);
    sets_ = static_cast<uint32_t>(geometry.size / (geometry.line * geometry.ways));
    // With 64-byte lines the shift is 6, giving 2^26 lines and 2^14 leaf pointers; the leaves
    // themselves are made on demand in Lookup.
    const uint64_t lines = uint64_t{1} << (32 - line_shift_);
    directory_.resize(static_cast<size_t>(std::max<uint64_t>(lines >> kLeafBits, 1)));
}

// A processor's number is its position in caches_, so processors must be added in the order of
// their numbers, before their first access.
void CacheModel::AddProcessor() {
    if (caches_.size() >= kMostProcessors)
        throw SimError("--cache models at most 64 processors; this run starts a 65th process");
    Cache c;
    c.tag.assign(size_t{sets_} * ways_, kInvalid);
    c.stamp.assign(size_t{sets_} * ways_, 0);
    c.flags.assign(size_t{sets_} * ways_, 0);
    caches_.push_back(std::move(c));
}

AccessCost CacheModel::Access(int32_t p, uint32_t address, uint32_t bytes, bool store, CacheCounts &counts) {
    // In 64 bits, and the end held to the address space: its last byte, not one that wraps to line 0.
    const uint64_t end = std::min<uint64_t>(uint64_t{address} + (bytes ? bytes : 1) - 1, UINT32_MAX);
    const uint32_t first = address >> line_shift_, last = static_cast<uint32_t>(end >> line_shift_);
    AccessCost cost;
    for (uint32_t line = first;; ++line) {
        cost.misses += Line(p, line, store, counts);
        if (line == last) break;
    }
    cost.cycles = cost.misses * miss_cycles_;
    return cost;
}

// The result indexes the cache's whole arrays, not the ways of one set, so callers use it directly
// on tag, stamp and flags.
int32_t CacheModel::Find(int32_t p, uint32_t line) const {
    const Cache &c = caches_[static_cast<size_t>(p)];
    const uint32_t base = (line & (sets_ - 1)) * ways_;
    const uint32_t *tag = c.tag.data() + base;
    for (uint32_t w = 0; w < ways_; ++w)
        if (tag[w] == line) return static_cast<int32_t>(base + w);
    return -1;
}

CacheModel::Entry &CacheModel::Lookup(uint32_t line) {
    std::unique_ptr<Entry[]> &leaf = directory_[line >> kLeafBits];
    if (!leaf) leaf = std::make_unique<Entry[]>(size_t{1} << kLeafBits);
    return leaf[line & ((uint32_t{1} << kLeafBits) - 1)];
}

void CacheModel::InvalidateOthers(int32_t p, uint32_t line, Entry &e) {
    // A copy of the holders, so the loop can clear bits in the entry while it walks them from the
    // lowest up.
    uint64_t others = e.holders & ~(uint64_t{1} << p);
    while (others) {
        const int32_t q = __builtin_ctzll(others);
        others &= others - 1;
        const int32_t at = Find(q, line);
        if (at >= 0) caches_[static_cast<size_t>(q)].tag[static_cast<size_t>(at)] = kInvalid;
        e.holders &= ~(uint64_t{1} << q);
        // Remembered so that q's next miss on this line counts as coherence, not capacity.
        e.stolen |= uint64_t{1} << q;
    }
}

bool CacheModel::Line(int32_t p, uint32_t line, bool store, CacheCounts &counts) {
    Cache &c = caches_[static_cast<size_t>(p)];
    ++counts.references;
    const int32_t at = Find(p, line);
    if (at < 0) {
        Miss(p, line, store, counts);
        return true;
    }
    const auto way = static_cast<size_t>(at);
    c.stamp[way] = ++c.uses;
    uint8_t &flags = c.flags[way];
    // A shared line must first be taken from the other caches; a clean exclusive one only needs
    // its directory entry marked dirty.
    if (store && flags != (kDirty | kExclusive)) {
        Entry &e = Lookup(line);
        if (!(flags & kExclusive)) InvalidateOthers(p, line, e);
        e.dirty = e.writer = p;
        flags = kDirty | kExclusive;
    }
    return false;
}

void CacheModel::Miss(int32_t p, uint32_t line, bool store, CacheCounts &counts) {
    Cache &c = caches_[static_cast<size_t>(p)];
    const uint64_t bit = uint64_t{1} << p;
    ++counts.misses;
    Entry &e = Lookup(line);
    // The kind is read from ever and stolen before the end of this method updates them for the new
    // copy.
    if (!(e.ever & bit)) ++counts.cold;
    else if (e.stolen & bit) ++counts.coherence;
    else ++counts.capacity;
    if (e.writer >= 0 && e.writer != p) ++counts.remote;
    if (e.dirty >= 0 && e.dirty != p) {
        ++counts.transfers;
        const int32_t owner_at = Find(e.dirty, line);
        // The owner's copy stays but loses both flags, so its next store goes through the
        // directory. On a store miss it is then removed by InvalidateOthers.
        if (owner_at >= 0) caches_[static_cast<size_t>(e.dirty)].flags[static_cast<size_t>(owner_at)] = 0;
        e.dirty = -1;
    }
    if (store) {
        InvalidateOthers(p, line, e);
    } else {
        // Those who hold it are no longer alone: their next store must look in the directory again.
        uint64_t others = e.holders & ~bit;
        while (others) {
            const int32_t q = __builtin_ctzll(others);
            others &= others - 1;
            const int32_t q_at = Find(q, line);
            if (q_at >= 0) caches_[static_cast<size_t>(q)].flags[static_cast<size_t>(q_at)] &= ~kExclusive;
        }
    }
    // The victim: the first free way, else the least recently used.
    const uint32_t base = (line & (sets_ - 1)) * ways_;
    uint32_t victim = base;
    for (uint32_t w = 0; w < ways_; ++w) {
        if (c.tag[base + w] == kInvalid) {
            victim = base + w;
            break;
        }
        // The strict comparison leaves the lower way as victim when stamps are equal.
        if (c.stamp[base + w] < c.stamp[victim]) victim = base + w;
    }
    if (c.tag[victim] != kInvalid) {
        Entry &old = Lookup(c.tag[victim]);  // a leaf once made stays where it is, so `e` is still valid
        old.holders &= ~bit;
        // A line lost to replacement is not stolen, so the next miss on it counts as capacity;
        // ever keeps its bit, so it is not cold again.
        old.stolen &= ~bit;
        if (old.dirty == p) old.dirty = -1;  // written back
        if (c.flags[victim] & kDirty) ++counts.writebacks;
    }
    c.tag[victim] = line;
    c.stamp[victim] = ++c.uses;
    // A loaded line is exclusive only if no other holder remains: for processor 2 with holders
    // 0b0001 the flags are 0, with no holders kExclusive.
    c.flags[victim] = store ? (kDirty | kExclusive) : ((e.holders & ~bit) ? 0 : kExclusive);
    e.holders |= bit;
    e.ever |= bit;
    e.stolen &= ~bit;
    if (store) e.dirty = e.writer = p;
}
