// One cache level's array alone: scanned and wide sets evict the least recently used line of a set (a free
// way first) as a reference LRU list does, through uses, fills and drops; and its own check finds each of
// its records broken on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "memory/cache_array.h"

namespace {

CacheArray Built(const char *geometry) {
    CacheArray c;
    c.Build(CacheGeometry::Parse(geometry), 6);
    return c;
}

// One use of a line: a hit ages it, a miss fills the victim's way; the line evicted, if any.
int64_t Use(CacheArray &c, uint32_t line) {
    const int32_t at = c.Find(line);
    if (at >= 0) {
        c.Touch(static_cast<size_t>(at));
        return -1;
    }
    const uint32_t victim = c.Victim(line);
    const int64_t evicted = c.Holds(victim) ? int64_t{c.LineAt(victim)} : -1;
    c.Put(victim, line);
    c.Touch(victim);
    return evicted;
}

TEST(CacheArray, ScannedAndWideSetsEvictTheLeastRecentlyUsedLineAsAListDoes) {
    // One set each: 32 ways (scanned, the widest that is) and 64 and 1024 (wide).
    for (const auto &[geometry, ways] :
         {std::pair{"2K:64:32", 32u}, std::pair{"4K:64:64", 64u}, std::pair{"64K:64:1024", 1024u}}) {
        SCOPED_TRACE(geometry);
        CacheArray c = Built(geometry);
        std::list<uint32_t> lru;  // most recent first
        uint32_t x = 4321;
        for (int i = 0; i < 20000; ++i) {
            x = x * 1103515245u + 12345u;
            const uint32_t line = (x >> 8) % (ways * 3 / 2);
            if ((x & 15) == 0) {  // a drop (an invalidation) frees the line's way
                const int32_t at = c.Find(line);
                const auto it = std::find(lru.begin(), lru.end(), line);
                ASSERT_EQ(at >= 0, it != lru.end());
                if (at >= 0) {
                    c.Drop(static_cast<size_t>(at));
                    lru.erase(it);
                }
                continue;
            }
            int64_t want = -1;
            const auto it = std::find(lru.begin(), lru.end(), line);
            if (it != lru.end()) {
                lru.erase(it);
            } else if (lru.size() == ways) {
                want = lru.back();
                lru.pop_back();
            }
            lru.push_front(line);
            ASSERT_EQ(Use(c, line), want) << i;
        }
        EXPECT_EQ(c.Fault(), "");
    }
}

TEST(CacheArray, ItsCheckFindsEachRecordBroken) {
    struct Row {
        const char *name;
        const char *geometry;
        std::function<void(CacheArray &)> breach;
        const char *report;
    };
    // Lines 0 to 3 used in order in set 0 (line 4 * k of a 4-set array, one line of a 1-set one).
    const std::vector<Row> rows = {
        {"a line in another set", "1K:64:4", [](CacheArray &c) { c.tag[0] = 1; }, "is in set 0"},
        {"a line twice in a set", "1K:64:4", [](CacheArray &c) { c.tag[1] = c.tag[0]; }, "twice"},
        {"an age past the uses", "1K:64:4", [](CacheArray &c) { c.stamp[2] = c.uses + 1; }, "younger"},
        {"a wide set's list out of LRU order", "4K:64:64",
         [](CacheArray &c) { std::swap(c.stamp[c.head[0]], c.stamp[c.tail[0]]); }, "out of LRU order"},
        {"a wide set's list broken", "4K:64:64", [](CacheArray &c) { c.prev[c.head[0]] = 5; }, "list is broken"},
        {"a wide set's map giving another way", "4K:64:64", [](CacheArray &c) { c.where[0] = 63; },
         "the map does not give"},
        {"a wide set's way neither listed nor free", "4K:64:64",
         [](CacheArray &c) { c.free_head[0] = CacheArray::kNone; }, "neither listed nor free"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        CacheArray c = Built(r.geometry);
        for (uint32_t k = 0; k < 4; ++k) Use(c, k * c.sets);
        ASSERT_EQ(c.Fault(), "");
        r.breach(c);
        EXPECT_NE(c.Fault().find(r.report), std::string::npos) << c.Fault();
    }
}

}  // namespace
