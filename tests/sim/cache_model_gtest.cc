// The data-cache model alone: tables of access sequences with their known counts by kind, the cost it
// returns, its processor limit, every geometry it refuses, and its LRU order across 2^32 uses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache_model.h"
#include "error.h"

// Starts every processor's LRU counter where a 32-bit one would soon wrap, without 2^32 accesses.
class CacheModelTestAccess {
public:
    static void StartUsesAt(CacheModel &model, uint64_t uses) {
        for (CacheModel::Cache &c : model.caches_) c.uses = uses;
    }
};

namespace {

struct Op {
    int32_t p;
    uint32_t address, bytes;
    bool store;
};

Op Load(int32_t p, uint32_t address, uint32_t bytes = 4) { return {p, address, bytes, false}; }
Op Store(int32_t p, uint32_t address, uint32_t bytes = 4) { return {p, address, bytes, true}; }

// The sum of the counts of every processor (each has its own, as the machine keeps them per process).
CacheCounts Replay(const std::string &geometry, int32_t processors, const std::vector<Op> &ops, uint64_t start = 0) {
    CacheModel model(CacheGeometry::Parse(geometry), 0);
    for (int32_t i = 0; i < processors; ++i) model.AddProcessor();
    CacheModelTestAccess::StartUsesAt(model, start);
    std::vector<CacheCounts> counts(static_cast<size_t>(processors));
    for (const Op &op : ops) model.Access(op.p, op.address, op.bytes, op.store, counts[static_cast<size_t>(op.p)]);
    CacheCounts all{};
    for (const CacheCounts &c : counts) all.Add(c);
    return all;
}

void ExpectCounts(const CacheCounts &got, const CacheCounts &want) {
    EXPECT_EQ(got.references, want.references);
    EXPECT_EQ(got.misses, want.misses);
    EXPECT_EQ(got.cold, want.cold);
    EXPECT_EQ(got.coherence, want.coherence);
    EXPECT_EQ(got.capacity, want.capacity);
    EXPECT_EQ(got.transfers, want.transfers);
    EXPECT_EQ(got.writebacks, want.writebacks);
    EXPECT_EQ(got.remote, want.remote);
}

// Every `step` bytes of [0, bytes), `passes` times, by processor 0.
std::vector<Op> Walk(uint32_t bytes, uint32_t step, int passes) {
    std::vector<Op> ops;
    for (int pass = 0; pass < passes; ++pass)
        for (uint32_t a = 0; a < bytes; a += step) ops.push_back(Load(0, a, step));
    return ops;
}

// Processors 0 and 1 store one word in turn, k times each.
std::vector<Op> PingPong(int k) {
    std::vector<Op> ops;
    for (int i = 0; i < k; ++i) {
        ops.push_back(Store(0, 0x1000));
        ops.push_back(Store(1, 0x1000));
    }
    return ops;
}

struct Sequence {
    const char *name;
    const char *geometry;
    int32_t processors;
    std::vector<Op> ops;
    //             references misses cold coherence capacity transfers writebacks remote
    CacheCounts want;
};

TEST(CacheModel, SequencesGiveTheirCountsByKind) {
    const uint64_t k5 = 5, k12 = 12;
    const Sequence cases[] = {
        // 4 KiB, 64-byte lines, 2 ways: 32 sets, lines 2048 bytes apart share one. 0 1 2 (evicts 0) 1 (hit)
        // 0 (evicts 2) 2 (evicts 1); first-in-first-out would evict 1 at the second 0 and hit on 2.
        {"least recently used", "4K:64:2", 1,
         {Load(0, 0), Load(0, 2048), Load(0, 4096), Load(0, 2048), Load(0, 0), Load(0, 4096)},
         {6, 5, 3, 0, 2, 0, 0, 0}},
        // After the first two stores each finds the line taken by the other's store; every store after the
        // first takes it dirty from the other, which stored it last.
        {"one line stored in turn, k = 1", "32K:64:8", 2, PingPong(1), {2, 2, 2, 0, 0, 1, 0, 1}},
        {"one line stored in turn, k = 5", "32K:64:8", 2, PingPong(5),
         {2 * k5, 2 * k5, 2, 2 * k5 - 2, 0, 2 * k5 - 1, 0, 2 * k5 - 1}},
        {"one line stored in turn, k = 12", "32K:64:8", 2, PingPong(12),
         {2 * k12, 2 * k12, 2, 2 * k12 - 2, 0, 2 * k12 - 1, 0, 2 * k12 - 1}},
        // Three readers, then one stores (a hit, which invalidates the others): their next loads are
        // coherence misses, the first takes the line dirty from the writer, the second clean from memory.
        {"read sharing, then a store", "32K:64:8", 3,
         {Load(0, 64), Load(1, 64), Load(2, 64), Store(0, 64), Load(1, 64), Load(2, 64)},
         {6, 5, 3, 2, 0, 1, 0, 2}},
        // The first reader held the line alone until the second read it: its store must still invalidate.
        {"a load shared after an exclusive one, then stored by the first", "32K:64:8", 2,
         {Load(0, 64), Load(1, 64), Store(0, 64), Load(1, 64)},
         {4, 3, 2, 1, 0, 1, 0, 1}},
        // A store to a line held alone and clean (a hit) makes it dirty: the other's load takes it from there.
        {"a store to a line held alone and clean", "32K:64:8", 2,
         {Load(0, 64), Store(0, 64), Load(1, 64), Load(0, 64)},
         {4, 2, 2, 0, 0, 1, 0, 1}},
        // 32 KiB, 64-byte lines: 512 lines.
        {"a walk over half the cache, twice", "32K:64:8", 1, Walk(16384, 8, 2), {4096, 256, 256, 0, 0, 0, 0, 0}},
        {"a walk over twice the cache, twice", "32K:64:8", 1, Walk(65536, 8, 2),
         {16384, 2048, 1024, 0, 1024, 0, 0, 0}},
        {"an access across a line boundary", "1K:8:1", 1, {Load(0, 4, 8)}, {2, 2, 2, 0, 0, 0, 0, 0}},
        {"an access within one line", "1K:8:1", 1, {Load(0, 8, 8)}, {1, 1, 1, 0, 0, 0, 0, 0}},
        {"an access of no bytes counts as one", "1K:8:1", 1, {Load(0, 7, 0)}, {1, 1, 1, 0, 0, 0, 0, 0}},
        // The last line of the address space, and nothing past it wraps to line 0, which stays cold.
        {"a word across the top of the address space", "32K:64:8", 1,
         {Load(0, 0xfffffffe, 4), Load(0, 0xffffffc0, 4), Load(0, 0, 4)}, {3, 2, 2, 0, 0, 0, 0, 0}},
        {"a long access across the top of the address space", "32K:64:8", 1,
         {Load(0, 0xffffff80, 0xffffffff), Load(0, 0, 4)}, {3, 3, 3, 0, 0, 0, 0, 0}},
        // Direct-mapped, 64 sets: lines 4096 bytes apart share a set. Only the dirty line's eviction writes
        // back; after a transfer the owner's copy is clean and its eviction writes nothing.
        {"writebacks of dirty lines only", "4K:64:1", 1,
         {Store(0, 0), Load(0, 4096), Load(0, 0), Load(0, 4096)}, {4, 4, 2, 0, 2, 0, 1, 0}},
        {"a transferred line is clean in its old owner's cache", "4K:64:1", 2,
         {Store(0, 0), Load(1, 0), Load(0, 4096)}, {3, 3, 3, 0, 0, 1, 0, 1}},
        // Stored by 0, written back on its eviction: 1's miss takes it clean from memory, still remote; 0's own
        // later miss on it is not.
        {"remote misses on clean lines", "4K:64:1", 2,
         {Store(0, 0), Load(0, 4096), Load(1, 0), Load(0, 0)}, {4, 4, 3, 0, 1, 0, 1, 1}},
        // A line this processor had already replaced when another stored it was not taken by that store.
        {"a line replaced before another's store is a capacity miss", "4K:64:1", 2,
         {Load(0, 0), Load(0, 4096), Store(1, 0), Load(0, 0)}, {4, 4, 3, 0, 1, 1, 0, 1}},
        // One set of 32 ways, wider than the sets searched without a branch: the second pass hits every way.
        {"a walk over every way of one wide set, twice", "2K:64:32", 1, Walk(2048, 64, 2),
         {64, 32, 32, 0, 0, 0, 0, 0}},
        {"the same over a set of 16 ways", "1K:64:16", 1, Walk(1024, 64, 2), {32, 16, 16, 0, 0, 0, 0, 0}},
        // Each cache replaces only its own lines.
        {"a processor's replacement leaves the others' caches alone", "4K:64:1", 2,
         {Load(1, 0), Load(0, 0), Load(0, 4096), Load(1, 0)}, {4, 3, 3, 0, 0, 0, 0, 0}},
    };
    for (const Sequence &s : cases) {
        SCOPED_TRACE(s.name);
        ExpectCounts(Replay(s.geometry, s.processors, s.ops), s.want);
    }
}

TEST(CacheModel, TheLeastRecentlyUsedIsEvictedAcross2To32Uses) {
    // A B C (evicts A) B: B hits. A 32-bit counter gives A the stamp 2^32 - 1 and B 0, and evicts B.
    const std::vector<Op> ops = {Load(0, 0), Load(0, 2048), Load(0, 4096), Load(0, 2048)};
    for (const uint64_t start : {uint64_t{0}, (uint64_t{1} << 32) - 2, (uint64_t{1} << 32) - 1, (uint64_t{1} << 33) - 3}) {
        SCOPED_TRACE(start);
        ExpectCounts(Replay("4K:64:2", 1, ops, start), {4, 3, 3, 0, 0, 0, 0, 0});
    }
}

TEST(CacheModel, AnAccessCostsItsMissesTimesTheirCyclesAndTheCyclesChangeNoCount) {
    struct Row {
        Op op;
        uint32_t misses;
    };
    const Row rows[] = {{Load(0, 60, 8), 2}, {Load(0, 60, 8), 0}, {Store(1, 64, 4), 1}, {Load(0, 64, 4), 1},
                        {Store(0, 0x10000, 4), 1}, {Load(0, 0x10000, 4), 0}};
    std::vector<CacheCounts> counts_by_cost;
    for (const uint64_t miss_cycles : {uint64_t{0}, uint64_t{37}, uint64_t{1000000}}) {
        SCOPED_TRACE(miss_cycles);
        CacheModel model(CacheGeometry::Parse("4K:64:2"), miss_cycles);
        EXPECT_EQ(model.miss_cycles(), miss_cycles);
        model.AddProcessor();
        model.AddProcessor();
        CacheCounts counts{};
        for (const Row &r : rows) {
            const AccessCost cost = model.Access(r.op.p, r.op.address, r.op.bytes, r.op.store, counts);
            EXPECT_EQ(cost.misses, r.misses);
            EXPECT_EQ(cost.cycles, r.misses * miss_cycles);
        }
        counts_by_cost.push_back(counts);
    }
    for (const CacheCounts &c : counts_by_cost) ExpectCounts(c, counts_by_cost[0]);
    EXPECT_EQ(counts_by_cost[0].misses, 5u);
}

TEST(CacheModel, SixtyFourProcessorsAndNoMore) {
    CacheModel model(CacheGeometry::Parse("1K:64:1"), 0);
    for (int i = 0; i < 64; ++i) model.AddProcessor();
    EXPECT_EQ(model.processors(), 64u);
    try {
        model.AddProcessor();
        FAIL() << "a 65th processor was added";
    } catch (const SimError &e) {
        EXPECT_STREQ(e.what(), "--cache models at most 64 processors; this run starts a 65th process");
    }
    EXPECT_EQ(model.processors(), 64u);
    // The 64th still has its own bit: its store takes the line from the first.
    CacheCounts counts{};
    model.Access(0, 0, 4, false, counts);
    model.Access(63, 0, 4, true, counts);
    model.Access(0, 0, 4, false, counts);
    ExpectCounts(counts, {3, 3, 2, 1, 0, 1, 0, 1});
}

TEST(CacheModel, GeometriesAreParsedWithTheirSizes) {
    struct Row {
        const char *text;
        uint64_t size, line, ways;
    };
    const Row rows[] = {{"32K:64:8", 32768, 64, 8},
                        {"4k:4:1", 4096, 4, 1},
                        {"1M:4K:2", 1 << 20, 4096, 2},
                        {"1m:4096:256", 1 << 20, 4096, 256},
                        {"1024M:64:8", uint64_t{1} << 30, 64, 8},
                        {"32K:64:512", 32768, 64, 512}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        const CacheGeometry g = CacheGeometry::Parse(r.text);
        EXPECT_EQ(g.size, r.size);
        EXPECT_EQ(g.line, r.line);
        EXPECT_EQ(g.ways, r.ways);
        EXPECT_EQ(g.text, r.text);
    }
    // The largest associativity: one set of every 4-byte line of a 1G cache.
    EXPECT_EQ(CacheGeometry::Parse("1024M:4:268435456").ways, uint64_t{1} << 28);
}

TEST(CacheModel, GeometriesThatCannotBeBuiltAreRefused) {
    const std::string shape = "--cache wants SIZE:LINE:WAYS, e.g. 32K:64:8";
    const std::string line = "--cache: the line must be a power of two from 4 to 4096 bytes";
    const std::string sets = "--cache: SIZE / (LINE * WAYS) must be a whole power of two (sets), SIZE at most 1G";
    const std::string size = "--cache: SIZE too large (at most 1G)";
    const std::string ways = "--cache: WAYS too large (at most 268435456, the lines of a 1G cache of 4-byte lines)";
    struct Row {
        const char *text;
        std::string message;
    };
    const Row rows[] = {
        {"32K", shape},
        {"32K:64", shape},
        {"", shape},
        {"big:64:8", "--cache: size 'big' is no number"},
        {"32K::8", "--cache: line '' is no number"},
        {"32K:64:", "--cache: ways '' is no number"},
        {"-64:64:8", "--cache: size '-64' is no number"},
        {" 32K:64:8", "--cache: size ' 32K' is no number"},
        {"32KB:64:8", "--cache: size '32KB' is no size (a number, with K or M)"},
        {"1G:64:8", "--cache: size '1G' is no size (a number, with K or M)"},
        {"32K:64:8:1", "--cache: ways '8:1' is no size (a number, with K or M)"},
        {"32K:48:8", line},
        {"32K:2:1", line},
        {"32K:0:1", line},
        {"32K:8192:1", line},
        {"32K:8K:1", line},
        {"2048M:48:8", line},
        {"32K:64:0", sets},
        {"3K:64:8", sets},
        {"32K:64:3", sets},
        {"32K:64:1024", sets},
        {"0:64:1", sets},
        {"2:4:1", sets},
        {"1025M:64:8", size},
        {"2048M:64:8", size},
        {"4294967296:64:8", size},
        {"64:64:288230376151711744", ways},  // LINE * WAYS is 2^64: 0 in 64 bits
        {"64:64:268435457", ways},
        {"64:64:18446744073709551615", ways},
        {"18446744073709551616:64:8", "--cache: SIZE too large: '18446744073709551616' is past 2^64"},
        {"99999999999999999999999:64:8", "--cache: SIZE too large: '99999999999999999999999' is past 2^64"},
        {"18014398509481984K:64:8", "--cache: SIZE too large: '18014398509481984K' is past 2^64"},
        {"17592186044416M:64:8", "--cache: SIZE too large: '17592186044416M' is past 2^64"},
        {"32K:18446744073709551616:8", "--cache: LINE too large: '18446744073709551616' is past 2^64"},
        {"32K:64:18446744073709551616", "--cache: WAYS too large: '18446744073709551616' is past 2^64"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        try {
            CacheGeometry::Parse(r.text);
            ADD_FAILURE() << "accepted";
        } catch (const SimError &e) {
            EXPECT_EQ(e.what(), r.message);
        }
    }
    // The same checks guard a geometry that did not come from Parse.
    CacheGeometry g;
    g.size = 64;
    g.line = 64;
    g.ways = uint64_t{1} << 58;
    EXPECT_THROW(CacheModel model(g, 0), SimError);
    g.ways = 1;
    EXPECT_NO_THROW(CacheModel model(g, 0));
}

}  // namespace
