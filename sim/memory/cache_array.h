// zavi-sim: one set-associative array of lines, as each cache level keeps
// them: their tags, ages (LRU) and flag bits, whose meaning is the memory
// system's (memory_system.h). Sets of up to kScanWays ways are scanned;
// wider ones find a line by a map and the victim by a list in LRU order.
#ifndef SIM_CACHE_ARRAY_H
#define SIM_CACHE_ARRAY_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "memory/memory_config.h"

struct alignas(64) CacheArray {
    // No line: line numbers are below 2^30, so no tag of a line (marks and all) is this.
    static constexpr uint32_t kInvalid = UINT32_MAX;
    // A copy whose sharing miss is pending (the memory system's kPending) has this bit in its tag too, so that
    // the common hit's search finds only copies with nothing pending; Find ignores it.
    static constexpr uint32_t kPendingTag = uint32_t{1} << 31;
    // A copy a prefetch brought that no demand has found yet has this bit in its tag, so that no common hit
    // finds it (a demand's first access counts and may wait); Find ignores it too.
    static constexpr uint32_t kPrefetchTag = uint32_t{1} << 30;
    static constexpr uint32_t kMarkTags = kPendingTag | kPrefetchTag;
    // Sets of more ways than this are wide: a line is found by a map and the victim by a list in LRU order,
    // not by a scan of the set (a fully associative cache of 2^18 ways would scan them on every access).
    static constexpr uint32_t kScanWays = 32;
    static constexpr uint32_t kNone = UINT32_MAX;
    // What the memory hook's first step reads, in one host cache line: the arrays' starts.
    uint32_t *tag_at = nullptr;
    uint64_t *stamp_at = nullptr;
    uint8_t *flags_at = nullptr;
    uint64_t uses = 0;
    uint32_t sets = 0, ways = 0;
    std::vector<uint32_t> tag;    // sets * ways: the line number held (with its marks), or kInvalid
    std::vector<uint64_t> stamp;  // last use, for LRU: 64 bits never wrap
    std::vector<uint8_t> flags;
    std::vector<uint64_t> pending;  // with kPending: the words others wrote, which would make the miss true
    uint32_t held = 0;              // ways that hold a line
    // Wide sets only: line -> way, the ways held in LRU order per set (next and prev; head most recent) and
    // the free ways of each set (chained through next).
    bool wide = false;
    std::unordered_map<uint32_t, uint32_t> where;
    std::vector<uint32_t> next, prev, head, tail, free_head;

    CacheArray() = default;
    // Moved, never copied: the starts above point into its own vectors.
    CacheArray(const CacheArray &) = delete;
    CacheArray &operator=(const CacheArray &) = delete;
    CacheArray(CacheArray &&) = default;
    CacheArray &operator=(CacheArray &&) = default;

    void Build(const CacheGeometry &g, uint32_t line_shift);
    int32_t Find(uint32_t line) const;     // its way, or -1
    uint32_t Victim(uint32_t line) const;  // a free way (the first one where sets are scanned), else the least recently used
    bool Holds(size_t way) const { return tag[way] != kInvalid; }
    uint32_t LineAt(size_t way) const { return tag[way] & ~kMarkTags; }  // of a way that holds one
    // Every change of a way's line and every use goes through these, which keep a wide set's map and lists.
    void Touch(size_t way) {
        stamp[way] = ++uses;
        if (wide) MoveToFront(static_cast<uint32_t>(way));
    }
    void Put(size_t way, uint32_t line);  // the way now holds line (its marks clear)
    void Drop(size_t way);                // the way holds nothing
    // The host memory an array of this geometry takes, wide or not.
    static uint64_t HostBytes(const CacheGeometry &g, uint32_t line_shift);
    // What is wrong with the array's own records (empty: nothing): a line in another set than its own or held
    // twice, an age past the uses, ways held that are not `held`, a wide set's map, lists or free ways that are
    // not its lines. Every way is read: the memory system's checks read only wide sets' records
    // (WideFault) and count the ways they find.
    std::string Fault() const;
    std::string WideFault() const;

private:
    void Unlink(uint32_t way);
    void MoveToFront(uint32_t way);
};

#endif
