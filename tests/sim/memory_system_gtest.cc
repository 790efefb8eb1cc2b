// The memory system alone: tables of access sequences with their known counts by kind on one level (the
// data cache of --cache) and on three; the kinds of sharing; inclusion; the time each level, transfer,
// upgrade and a full resource adds; LRU order across 2^32 uses; the processor limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <string>
#include <tuple>
#include <vector>

#include "support/error.h"
#include "checked_memory.h"
#include "memory/memory_system.h"

class MemorySystemTestAccess {
public:
    // Starts every processor's LRU counters where a 32-bit one would soon wrap, without 2^32 accesses.
    static void StartUsesAt(MemorySystem &m, uint64_t uses) {
        for (CacheArray &c : m.l1_) c.uses = uses;
    }
    static size_t TrackedLines(const MemorySystem &m) { return m.recent_.size(); }

    // The model's records, for breaking its rules on purpose: a line's directory entry, and p's copy of it at
    // a private level (its way must hold it).
    static uint64_t &Holders(MemorySystem &m, uint32_t line) { return m.Lookup(line).holders; }
    static int8_t &Dirty(MemorySystem &m, uint32_t line) { return m.Lookup(line).dirty; }
    static uint32_t &L3Ever(MemorySystem &m, uint32_t line) { return m.Lookup(line).l3_ever; }
    static CacheArray &Level(MemorySystem &m, int32_t p, size_t level) { return m.Private(p, level); }
    static size_t Way(MemorySystem &m, int32_t p, size_t level, uint32_t line) {
        const int32_t way = Level(m, p, level).Find(line);
        EXPECT_GE(way, 0);
        return static_cast<size_t>(way);
    }
    static void Track(MemorySystem &m, uint32_t line) { m.recent_[line] = 1; }
    static void Fly(MemorySystem &m, int32_t p, uint32_t line) { m.in_flight_[0][static_cast<size_t>(p)][line] = 0; }
};

namespace {

struct Op {
    int32_t p;
    uint32_t address, bytes;
    bool store;
};

Op Load(int32_t p, uint32_t address, uint32_t bytes = 4) { return {p, address, bytes, false}; }
Op Store(int32_t p, uint32_t address, uint32_t bytes = 4) { return {p, address, bytes, true}; }

LevelConfig Level(const char *geometry, uint64_t cycles = 0) {
    LevelConfig level;
    level.geometry = CacheGeometry::Parse(geometry);
    level.cycles = cycles;
    return level;
}

MemoryConfig L1Only(const char *geometry, uint64_t memory_cycles = 0) {
    MemoryConfig c;
    c.l1 = Level(geometry);
    c.memory_cycles = memory_cycles;
    return c;
}

// Runs the ops, each processor at its own clock (each access's cost added to it); the counts of every
// processor summed (each has its own, as the machine keeps them per process).
struct Replayed {
    CacheCounts all{};
    std::vector<uint64_t> clocks;
};

Replayed Replay(const MemoryConfig &config, int32_t processors, const std::vector<Op> &ops, uint64_t start = 0) {
    CheckedMemory model(config);
    for (int32_t i = 0; i < processors; ++i) model.AddProcessor();
    MemorySystemTestAccess::StartUsesAt(model, start);
    Replayed run;
    run.clocks.assign(static_cast<size_t>(processors), 0);
    for (const Op &op : ops) {
        const auto p = static_cast<size_t>(op.p);
        run.clocks[p] = model.Access(op.p, 0, run.clocks[p], op.address, op.bytes, op.store);
    }
    for (int32_t p = 0; p < processors; ++p) run.all.Add(model.counts(p, 0));
    return run;
}

// The L1's counts.
struct L1Counts {
    uint64_t references, misses, cold, coherence, capacity, transfers, writebacks, remote;
};

void ExpectL1(const CacheCounts &got, const L1Counts &want) {
    EXPECT_EQ(got.references, want.references);
    EXPECT_EQ(got.misses, want.misses);
    EXPECT_EQ(got.cold, want.cold);
    EXPECT_EQ(got.coherence, want.coherence);
    EXPECT_EQ(got.capacity, want.capacity);
    EXPECT_EQ(got.transfers, want.transfers);
    EXPECT_EQ(got.writebacks, want.writebacks);
    EXPECT_EQ(got.remote, want.remote);
    EXPECT_EQ(got.true_sharing + got.false_sharing, got.coherence);
}

// Every `step` bytes of [0, bytes), `passes` times, by processor 0.
std::vector<Op> Walk(uint32_t bytes, uint32_t step, int passes) {
    std::vector<Op> ops;
    for (int pass = 0; pass < passes; ++pass)
        for (uint32_t a = 0; a < bytes; a += step) ops.push_back(Load(0, a, step));
    return ops;
}

// Processors 0 and 1 store in turn, k times each, 0 at a0 and 1 at a1.
std::vector<Op> InTurn(int k, uint32_t a0, uint32_t a1) {
    std::vector<Op> ops;
    for (int i = 0; i < k; ++i) {
        ops.push_back(Store(0, a0));
        ops.push_back(Store(1, a1));
    }
    return ops;
}

struct Sequence {
    const char *name;
    const char *geometry;
    int32_t processors;
    std::vector<Op> ops;
    //          references misses cold coherence capacity transfers writebacks remote
    L1Counts want;
};

// The misses a plain LRU cache per processor has, where a store takes the line from every other processor:
// what a set's search and its victim must give, scanned or wide.
uint64_t ReferenceMisses(uint32_t sets, uint32_t ways, uint32_t line, int32_t processors, const std::vector<Op> &ops) {
    std::vector<std::vector<std::list<uint32_t>>> lru(static_cast<size_t>(processors),
                                                      std::vector<std::list<uint32_t>>(sets));
    uint64_t misses = 0;
    for (const Op &op : ops) {
        const uint32_t l = op.address / line;
        std::list<uint32_t> &set = lru[static_cast<size_t>(op.p)][l % sets];
        const auto it = std::find(set.begin(), set.end(), l);
        if (it != set.end()) {
            set.erase(it);
        } else {
            ++misses;
            if (set.size() == ways) set.pop_back();
        }
        set.push_front(l);
        if (op.store)
            for (int32_t q = 0; q < processors; ++q)
                if (q != op.p) lru[static_cast<size_t>(q)][l % sets].remove(l);
    }
    return misses;
}

// Sets of more ways than a scan is used for find their lines by a map and their victims by a list: the same
// misses as LRU, with invalidated ways free again, whichever the set's width.
TEST(MemorySystem, WideSetsMissAsLruDoes) {
    std::vector<Op> ops;
    uint32_t x = 12345;
    for (int i = 0; i < 40000; ++i) {
        x = x * 1103515245u + 12345u;
        const uint32_t address = (x >> 8) % (48 * 1024);  // 3072 lines of 16 bytes over caches of 256 to 1024 lines
        const int32_t p = (x >> 4) & 1;
        ops.push_back((x & 7) == 0 ? Store(p, address & ~3u) : Load(p, address & ~3u));
    }
    for (const auto &[geometry, sets, ways] : {std::tuple{"4K:16:8", 32u, 8u}, std::tuple{"4K:16:32", 8u, 32u},
                                               std::tuple{"4K:16:64", 4u, 64u}, std::tuple{"16K:16:1024", 1u, 1024u},
                                               std::tuple{"8K:16:128", 4u, 128u}}) {
        SCOPED_TRACE(geometry);
        const Replayed run = Replay(L1Only(geometry), 2, ops);
        EXPECT_EQ(run.all.misses, ReferenceMisses(sets, ways, 16, 2, ops));
    }
}

TEST(MemorySystem, OneLevelSequencesGiveTheirCountsByKind) {
    const std::vector<Sequence> cases = {
        {"stores in turn to one word", "32K:64:8", 2, InTurn(3, 0x1000, 0x1000), {6, 6, 2, 4, 0, 5, 0, 5}},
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
        // One set of 32 ways: the second pass hits every way.
        {"a walk over every way of one wide set, twice", "2K:64:32", 1, Walk(2048, 64, 2),
         {64, 32, 32, 0, 0, 0, 0, 0}},
        // Each cache replaces only its own lines.
        {"a processor's replacement leaves the others' caches alone", "4K:64:1", 2,
         {Load(1, 0), Load(0, 0), Load(0, 4096), Load(1, 0)}, {4, 3, 3, 0, 0, 0, 0, 0}},
    };
    for (const Sequence &s : cases) {
        SCOPED_TRACE(s.name);
        ExpectL1(Replay(L1Only(s.geometry), s.processors, s.ops).all, s.want);
    }
}

// The sharing misses by kind, and what the protocol did, on 64-byte lines of 4-byte words.
TEST(MemorySystem, SharingMissesAreTrueOrFalseByTheWordsTouched) {
    struct Row {
        const char *name;
        int32_t processors;
        std::vector<Op> ops;
        uint64_t true_sharing, false_sharing, upgrades, sent, received, transfers;
    };
    std::vector<Op> readers_then_a_store;
    for (int32_t p = 0; p < 5; ++p) readers_then_a_store.push_back(Load(p, 0x2000));
    readers_then_a_store.push_back(Store(0, 0x2000));
    const std::vector<Row> rows = {
        // After the two cold misses each store misses and takes the line dirty from the other.
        {"one word stored in turn", 2, InTurn(5, 0x1000, 0x1000), 8, 0, 0, 9, 9, 9},
        {"two words of one line stored in turn", 2, InTurn(5, 0x1000, 0x1004), 0, 8, 0, 9, 9, 9},
        {"two words of two lines stored in turn", 2, InTurn(5, 0x1000, 0x1040), 0, 0, 0, 0, 0, 0},
        {"read sharing, then one store", 5, readers_then_a_store, 0, 0, 1, 4, 4, 0},
        // A false sharing miss turns true when the word another wrote is then read.
        {"a miss on an untouched word, then the written word", 2,
         {Load(0, 0x1000), Store(1, 0x1004), Load(0, 0x1000), Load(0, 0x1004)}, 1, 0, 0, 1, 1, 1},
        // Lost again before that: the first miss stays false; the second is true on the newly written word.
        {"lost again before the written word was touched", 2,
         {Load(0, 0x1000), Store(1, 0x1004), Load(0, 0x1000), Store(1, 0x1008), Load(0, 0x1008)}, 1, 1, 1, 2, 2,
         2},
        // The owner's later stores (hits) count as written too.
        {"a word the owner wrote by a hit", 2,
         {Load(0, 0x1000), Store(1, 0x1004), Store(1, 0x1008), Load(0, 0x1000), Load(0, 0x1008)}, 1, 0, 0, 1, 1, 1},
        // What was written before the second loss is not news after it.
        {"a word written before the line was lost a second time", 2,
         {Load(0, 0x1000), Store(1, 0x1004), Load(0, 0x1000), Store(1, 0x1008), Load(0, 0x1004)}, 0, 2, 1, 2, 2, 2},
        // A store covering two words, one of them written by the other: true at the miss.
        {"a double over the written word", 2, {Load(0, 0x1000), Store(1, 0x1004), Store(0, 0x1000, 8)}, 1, 0, 0, 2,
         2, 1},
        // Words another wrote before this processor lost the line do not count.
        {"a word written before the line was lost", 2,
         {Store(1, 0x1004), Load(0, 0x1004), Store(1, 0x1008), Load(0, 0x1004)}, 0, 1, 1, 1, 1, 2},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const CacheCounts c = Replay(L1Only("32K:64:8"), r.processors, r.ops).all;
        EXPECT_EQ(c.true_sharing, r.true_sharing);
        EXPECT_EQ(c.false_sharing, r.false_sharing);
        EXPECT_EQ(c.coherence, r.true_sharing + r.false_sharing);
        EXPECT_EQ(c.upgrades, r.upgrades);
        EXPECT_EQ(c.invalidations_sent, r.sent);
        EXPECT_EQ(c.invalidations_received, r.received);
        EXPECT_EQ(c.transfers, r.transfers);
    }
}

TEST(MemorySystem, LoadsOfAPendingLinesOtherWordsAreHitsAndItsWrittenWordSettlesIt) {
    // 0's miss on 0x1000 is false sharing, pending on 0x1004 (which 1 wrote); its loads of 0x1000 and
    // 0x1008 are plain hits; its load of 0x1004 makes the miss true; Forget has nothing left to drop.
    for (const char *geometry : {"32K:64:8", "1K:64:1"}) {
        SCOPED_TRACE(geometry);
        const Replayed run =
            Replay(L1Only(geometry), 2,
                   {Load(0, 0x1000), Store(1, 0x1004), Load(0, 0x1000), Load(0, 0x1000), Load(0, 0x1008),
                    Load(0, 0x1000), Load(0, 0x1004), Load(0, 0x1004)});
        EXPECT_EQ(run.all.references, 8u);
        EXPECT_EQ(run.all.misses, 3u);
        EXPECT_EQ(run.all.true_sharing, 1u);
        EXPECT_EQ(run.all.false_sharing, 0u);
    }
}

TEST(MemorySystem, AStoreToALineHeldAloneIsTrackedWhileAnotherHasLostIt) {
    // Direct-mapped, 64 sets: 0x1000 and 0x2000 share a set. 1 takes 0x1000 from 0 by a store, loses it to
    // its own load of 0x2000, reads it back alone (E) and stores 0x1008 by a hit: 0 has lost the line
    // meanwhile, so that word counts as written when 0 reads it: true sharing.
    for (const bool l2 : {false, true}) {
        SCOPED_TRACE(l2);
        MemoryConfig c = L1Only("4K:64:1");
        if (l2) c.l2 = Level("4K:64:1");
        const CacheCounts counts = Replay(c, 2,
                                          {Load(0, 0x1000), Store(1, 0x1004), Load(1, 0x2000), Load(1, 0x1000),
                                           Store(1, 0x1008), Load(0, 0x1008)})
                                       .all;
        EXPECT_EQ(counts.true_sharing, 1u);
        EXPECT_EQ(counts.false_sharing, 0u);
        EXPECT_EQ(counts.transfers, 1u);
    }
}

MemoryConfig ThreeLevels() {
    MemoryConfig c;
    c.l1 = Level("1K:64:16", 1);    // one set
    c.l2 = Level("4K:64:2", 10);    // 32 sets
    c.l3 = Level("16K:64:4", 40);   // 64 sets
    c.memory_cycles = 200;
    c.transfer_cycles = 70;
    c.upgrade_cycles = 25;
    return c;
}

TEST(MemorySystem, EachLevelServesWhatTheOnesAboveMissAndAddsItsCycles) {
    struct Row {
        const char *name;
        std::vector<Op> ops;
        LevelCounts l2, l3;           // references misses cold capacity true false
        uint64_t l1_misses, cycles;   // of processor 0
    };
    const std::vector<Row> rows = {
        // 2 KiB: twice the L1, half the L2. The second pass misses the L1 and hits the L2.
        {"a walk that fits the L2 but not the L1, twice", Walk(2048, 64, 2), {64, 32, 32, 0}, {32, 32, 32, 0}, 64,
         32 * 200 + 32 * 10},
        // 8 KiB: twice the L2, half the L3: the second pass is served by the L3.
        {"a walk that fits the L3 but not the L2, twice", Walk(8192, 64, 2), {256, 256, 128, 128}, {256, 128, 128, 0},
         256, 128 * 200 + 128 * 40},
        // Lines 0, 2048 and 4096 share an L2 set of two ways: the third evicts line 0 from the L2, and with it
        // from the L1, which had room: inclusion.
        {"an L2 eviction takes the L1's copy", {Load(0, 0), Load(0, 2048), Load(0, 4096), Load(0, 0)},
         {4, 4, 3, 1}, {4, 3, 3, 0}, 4, 3 * 200 + 40},
        {"L1 hits", {Load(0, 0), Load(0, 8), Store(0, 16)}, {1, 1, 1, 0}, {1, 1, 1, 0}, 1, 200 + 2},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const Replayed run = Replay(ThreeLevels(), 1, r.ops);
        EXPECT_EQ(run.all.misses, r.l1_misses);
        for (const auto &[got, want] : {std::pair{run.all.l2, r.l2}, std::pair{run.all.l3, r.l3}}) {
            EXPECT_EQ(got.references, want.references);
            EXPECT_EQ(got.misses, want.misses);
            EXPECT_EQ(got.cold, want.cold);
            EXPECT_EQ(got.capacity, want.capacity);
        }
        EXPECT_EQ(run.clocks[0], r.cycles);
        const CacheCounts &c = run.all;
        EXPECT_EQ(c.stall_l1 + c.stall_l2 + c.stall_l3 + c.stall_memory + c.stall_transfer + c.stall_upgrade +
                      c.wait_l3 + c.wait_memory,
                  r.cycles);
    }
}

TEST(MemorySystem, ScatteredPagesIndexTheSetsAboveThePageOffsetByTheirFrame) {
    // Every page its own frame, and the offset within the page kept.
    std::vector<bool> taken(size_t{1} << 20);
    for (uint32_t page = 0; page < (uint32_t{1} << 20); ++page) {
        const uint32_t frame = MemorySystem::ScatterPage(page << 12 | 0x9c4);
        ASSERT_EQ(frame & 0xfff, 0x9c4u);
        ASSERT_FALSE(taken[frame >> 12]) << page;
        taken[frame >> 12] = true;
    }
    // A direct-mapped 16 KiB L1: its set's two top bits lie above the page offset. Lines 0 and 16 KiB share a
    // set by their addresses; with scattered pages they share one only where their frames do.
    const auto set_of = [](uint32_t address) { return (MemorySystem::ScatterPage(address) >> 6) & 255; };
    uint32_t same = 4096;
    while (set_of(same) != set_of(0)) same += 4096;
    uint32_t other = 4096;
    while (set_of(other) == set_of(0)) other += 4096;
    struct Row {
        const char *name;
        bool scattered;
        uint32_t second;
        uint64_t misses;  // of: the first line, the second, the first again
    };
    const Row rows[] = {
        {"the guest's addresses: 16 KiB apart, one set", false, 16384, 3},
        {"the guest's addresses: 4 KiB apart, two sets", false, 4096, 2},
        {"scattered: frames of one set", true, same, 3},
        {"scattered: frames of two sets", true, other, 2},
    };
    for (const Row &r : rows) {
        MemoryConfig config = L1Only("16K:64:1", 100);
        config.scattered_pages = r.scattered;
        EXPECT_EQ(Replay(config, 1, {Load(0, 0), Load(0, r.second), Load(0, 0)}).all.misses, r.misses) << r.name;
    }
}

TEST(MemorySystem, TheL3KeepsNoCopyOfWhatThePrivateCachesHold) {
    // An L3 of one line per set: line 0 leaves it for line 1024's, and stays in the L1.
    MemoryConfig c = L1Only("1K:64:16", 100);
    c.l3 = Level("1K:64:1", 30);
    const Replayed run = Replay(c, 1, {Load(0, 0), Load(0, 1024), Load(0, 0)});
    EXPECT_EQ(run.all.misses, 2u);
    EXPECT_EQ(run.all.l3.misses, 2u);
    EXPECT_EQ(run.clocks[0], 200u);
}

TEST(MemorySystem, TransfersAndUpgradesAddTheirCyclesToTheirProcessorsClock) {
    // 0 stores (cold, memory), 1 loads it (a transfer), 1 stores (an upgrade), 0 loads (a transfer back).
    const Replayed run = Replay(ThreeLevels(), 2, {Store(0, 0), Load(1, 0), Store(1, 0), Load(0, 0)});
    EXPECT_EQ(run.clocks[0], 200u + 70u);
    EXPECT_EQ(run.clocks[1], 70u + 1u + 25u);
    EXPECT_EQ(run.all.transfers, 2u);
    EXPECT_EQ(run.all.upgrades, 1u);
    EXPECT_EQ(run.all.stall_transfer, 140u);
    EXPECT_EQ(run.all.stall_upgrade, 25u);
    // Without transfer cycles of their own, a transfer costs what the memory does (--cache --miss-cycles).
    MemoryConfig c = L1Only("4K:64:1", 37);
    const Replayed plain = Replay(c, 2, {Store(0, 0), Load(1, 0)});
    EXPECT_EQ(plain.clocks[1], 37u);
}

TEST(MemorySystem, AFullMemoryMakesItsRequestsWaitForTheNextWindowWithRoom) {
    // One line per 100 cycles. One processor whose misses cost 10 cycles is held to a line per window; four
    // whose misses cost 100 share the windows: each line of each takes 400 cycles, the last three lines of the
    // first round wait 100, 200 and 300.
    struct Row {
        int32_t processors;
        uint64_t memory_cycles;
        int lines;
        std::vector<uint64_t> clocks;
    };
    const Row rows[] = {
        {1, 10, 5, {10 + 4 * 100}},
        {1, 100, 5, {500}},
        {4, 100, 5, {1700, 1800, 1900, 2000}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.processors);
        MemoryConfig c = L1Only("1K:64:1", r.memory_cycles);
        c.memory_bandwidth = 1;
        std::vector<Op> ops;
        for (int k = 0; k < r.lines; ++k)
            for (int32_t p = 0; p < r.processors; ++p)
                ops.push_back(Load(p, static_cast<uint32_t>((k * r.processors + p) * 64)));
        const Replayed run = Replay(c, r.processors, ops);
        EXPECT_EQ(run.clocks, r.clocks);
        uint64_t waited = 0;
        for (size_t p = 0; p < run.clocks.size(); ++p) waited += run.clocks[p] - r.memory_cycles * r.lines;
        EXPECT_EQ(run.all.wait_memory, waited);
    }
}

TEST(MemorySystem, TheLeastRecentlyUsedIsEvictedAcross2To32Uses) {
    // A B C (evicts A) B: B hits. A 32-bit counter gives A the stamp 2^32 - 1 and B 0, and evicts B.
    const std::vector<Op> ops = {Load(0, 0), Load(0, 2048), Load(0, 4096), Load(0, 2048)};
    for (const uint64_t start : {uint64_t{0}, (uint64_t{1} << 32) - 2, (uint64_t{1} << 32) - 1, (uint64_t{1} << 33) - 3}) {
        SCOPED_TRACE(start);
        ExpectL1(Replay(L1Only("4K:64:2"), 1, ops, start).all, {4, 3, 3, 0, 0, 0, 0, 0});
    }
}

TEST(MemorySystem, AnAccessCostsItsMissesTimesTheMemorysCyclesOnOneLevel) {
    struct Row {
        Op op;
        uint32_t misses;
    };
    const Row rows[] = {{Load(0, 60, 8), 2}, {Load(0, 60, 8), 0}, {Store(1, 64, 4), 1}, {Load(0, 64, 4), 1},
                        {Store(0, 0x10000, 4), 1}, {Load(0, 0x10000, 4), 0}};
    std::vector<CacheCounts> counts_by_cost;
    for (const uint64_t cycles : {uint64_t{0}, uint64_t{37}, uint64_t{1000000}}) {
        SCOPED_TRACE(cycles);
        CheckedMemory model(L1Only("4K:64:2", cycles));
        model.AddProcessor();
        model.AddProcessor();
        const auto misses = [&model] { return model.counts(0, 0).misses + model.counts(1, 0).misses; };
        for (const Row &r : rows) {
            const uint64_t before = misses(), now = 1000;
            EXPECT_EQ(model.Access(r.op.p, 0, now, r.op.address, r.op.bytes, r.op.store), now + r.misses * cycles);
            EXPECT_EQ(misses() - before, r.misses);
        }
        CacheCounts counts = model.counts(0, 0);
        counts.Add(model.counts(1, 0));
        counts_by_cost.push_back(counts);
    }
    for (const CacheCounts &c : counts_by_cost) {
        const CacheCounts &w = counts_by_cost[0];
        ExpectL1(c, {w.references, w.misses, w.cold, w.coherence, w.capacity, w.transfers, w.writebacks, w.remote});
    }
    EXPECT_EQ(counts_by_cost[0].misses, 5u);
}

TEST(MemorySystem, ClearedCountsStayClearedAndEachPhaseHasItsOwn) {
    CheckedMemory model(L1Only("32K:64:8"), 2);
    model.AddProcessor();
    model.AddProcessor();
    model.Access(0, 0, 0, 0x1000, 4, false);
    model.Access(1, 0, 0, 0x1004, 4, true);
    model.Access(0, 0, 0, 0x1000, 4, false);  // false sharing, pending on word 0x1004
    EXPECT_EQ(model.counts(0, 0).false_sharing, 1u);
    EXPECT_EQ(model.counts(0, 0).references, 2u);
    model.ClearCounts();
    model.Access(0, 1, 0, 0x1004, 4, false);  // would have moved it to true sharing
    model.Access(1, 0, 0, 0x1008, 4, true);   // invalidates 0: counted in the phase of 0's latest access
    EXPECT_EQ(model.counts(0, 0).false_sharing, 0u);
    EXPECT_EQ(model.counts(0, 0).true_sharing, 0u);
    EXPECT_EQ(model.counts(0, 0).invalidations_received, 0u);
    EXPECT_EQ(model.counts(0, 0).references, 0u);
    EXPECT_EQ(model.counts(0, 1).true_sharing, 0u);
    EXPECT_EQ(model.counts(0, 1).references, 1u);
    EXPECT_EQ(model.counts(0, 1).invalidations_received, 1u);
    EXPECT_EQ(model.counts(1, 0).invalidations_sent, 1u);
}

TEST(MemorySystem, SixtyFourProcessorsAndNoMore) {
    CheckedMemory model(L1Only("1K:64:1"));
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
    model.Access(0, 0, 0, 0, 4, false);
    model.Access(63, 0, 0, 0, 4, true);
    model.Access(0, 0, 0, 0, 4, false);
    CacheCounts counts = model.counts(0, 0);
    counts.Add(model.counts(63, 0));
    ExpectL1(counts, {3, 3, 2, 1, 0, 1, 0, 1});
}

// A fast-forwarded loop's loads, repeated at once, leave what as many rounds of accesses leave: the counts,
// and the lines' ages (the next miss in their set evicts the same line).
TEST(MemorySystem, RepeatedLoadsCountAndAgeAsTheirRoundsOfAccesses) {
    // Two ways a set; 0x000, 0x100 and 0x200 share set 0. Line 0x000 is the older before the rounds, which
    // load 0x100 then 0x000: after them 0x100 is the older.
    MemoryConfig config = L1Only("512:64:2");
    config.l1->cycles = 3;
    auto prepare = [&](CheckedMemory &m) {
        m.AddProcessor();
        m.Access(0, 0, 0, 0x000, 4, false);
        m.Access(0, 0, 0, 0x100, 4, false);
    };
    for (const uint64_t rounds : {1u, 2u, 7u}) {
        CheckedMemory stepped(config), repeated(config);
        prepare(stepped);
        prepare(repeated);
        uint64_t clock = 0;
        for (uint64_t k = 0; k < rounds; ++k) {
            clock = stepped.Access(0, 0, clock, 0x104, 4, false);
            clock = stepped.Access(0, 0, clock, 0x008, 4, false);
        }
        const std::vector<MemorySystem::RepeatedLoad> loads = {{0x104, 4, 0}, {0x008, 4, 0}};
        ASSERT_TRUE(repeated.Repeatable(0, loads));
        repeated.Repeat(0, loads, rounds);
        EXPECT_EQ(clock, rounds * loads.size() * repeated.l1_cycles());
        // A third line of the set: it evicts the line loaded first in the last round, 0x100.
        for (CheckedMemory *m : {&stepped, &repeated}) {
            m->Access(0, 0, 0, 0x200, 4, false);
            m->Access(0, 0, 0, 0x000, 4, false);
        }
        const CacheCounts &a = stepped.counts(0, 0), &b = repeated.counts(0, 0);
        EXPECT_EQ(a.references, b.references) << rounds;
        EXPECT_EQ(a.misses, b.misses) << rounds;
        EXPECT_EQ(a.stall_l1, b.stall_l1) << rounds;
        EXPECT_EQ(b.misses, 3u) << rounds;  // the two cold ones and 0x200: 0x000 is still there
    }
    // A line not held, or a load across two lines, is no common hit.
    CheckedMemory m(config);
    prepare(m);
    EXPECT_FALSE(m.Repeatable(0, {{0x104, 4, 0}, {0x300, 4, 0}}));
    EXPECT_FALSE(m.Repeatable(0, {{0x13e, 4, 0}}));
}

// An owner's stores are tracked only while another processor has lost the line; a line modified with a
// sharing miss still pending (which takes the store off the common path) is no exception.
TEST(MemorySystem, StoresToAModifiedLineThatNobodyLostAreNotTracked) {
    CheckedMemory model(L1Only("128:64:1"));  // two sets of one way: 0x000 and 0x080 share set 0
    model.AddProcessor();
    model.AddProcessor();
    model.Access(1, 0, 0, 0x000, 4, true);   // 1 holds the line modified
    model.Access(0, 0, 0, 0x004, 4, false);  // 0 takes it: both share it
    model.Access(0, 0, 0, 0x004, 4, true);   // 0's upgrade: 1 has lost it, 0's stores are tracked
    EXPECT_EQ(MemorySystemTestAccess::TrackedLines(model), 1u);
    model.Access(0, 0, 0, 0x080, 4, false);  // 0 writes it back as it evicts it: its tenure ends
    EXPECT_EQ(MemorySystemTestAccess::TrackedLines(model), 0u);
    model.Access(1, 0, 0, 0x008, 4, false);  // 1's false sharing miss, pending on 0x004; alone, exclusive
    model.Access(1, 0, 0, 0x00c, 4, true);   // modified: nobody else has lost it
    model.Access(1, 0, 0, 0x00c, 4, true);
    EXPECT_EQ(MemorySystemTestAccess::TrackedLines(model), 0u);
    EXPECT_EQ(model.counts(1, 0).false_sharing, 1u);
    model.Access(1, 0, 0, 0x004, 4, false);  // the word 0 wrote: the miss was true sharing
    EXPECT_EQ(model.counts(1, 0).true_sharing, 1u);
    EXPECT_EQ(model.counts(1, 0).false_sharing, 0u);
}

TEST(MemorySystem, ConfigurationsThatCannotBeBuiltAreRefused) {
    MemoryConfig none;
    EXPECT_THROW(MemorySystem{none}, SimError);
    MemoryConfig lines = L1Only("1K:64:1");
    lines.l2 = Level("4K:32:1");
    EXPECT_THROW(MemorySystem{lines}, SimError);
    MemoryConfig huge = L1Only("1K:64:1");
    huge.l1->geometry.ways = uint64_t{1} << 58;
    EXPECT_THROW(MemorySystem{huge}, SimError);
}

// Two dies of two processors, an L1 of one line a set (lines 1024 bytes apart conflict) and an L3 per die.
MemoryConfig TwoDies() {
    MemoryConfig c = L1Only("1K:64:1", 200);
    c.l3 = Level("16K:64:4", 40);
    c.l3->dies = {{0, 1}, {2, 3}};
    c.transfer_cycles = 70;
    c.upgrade_cycles = 25;
    c.cross_die_cycles = 300;
    return c;
}

TEST(MemorySystem, ALineFromAnotherDieCostsTheCrossDieCyclesFromItsOwnDieWhatItDid) {
    struct Row {
        const char *name;
        int32_t processors;
        std::vector<Op> ops;
        int32_t who;  // whose clock
        uint64_t clock, cross_die, cross_die_upgrades, l3_hits;
    };
    const std::vector<Row> rows = {
        {"a dirty line from its die: a transfer", 4, {Store(0, 0), Load(1, 0)}, 1, 70, 0, 0, 0},
        {"a dirty line from another die", 4, {Store(0, 0), Load(2, 0)}, 2, 300, 1, 0, 0},
        {"a clean line a processor of another die holds", 4, {Load(0, 0), Load(2, 0)}, 2, 300, 1, 0, 0},
        // 0's copy leaves for line 1024's (clean: no write-back); die 0's L3 still has it.
        {"a clean line only another die's L3 holds", 4, {Load(0, 0), Load(0, 1024), Load(2, 0)}, 2, 300, 1, 0, 0},
        // 2 takes it across (not into its L3); 3 finds it in 2's caches, as its L3 would.
        {"a clean copy a processor of its die holds", 4, {Store(0, 0), Load(2, 0), Load(3, 0)}, 3, 40, 1, 0, 1},
        {"its die's L3", 4, {Load(0, 0), Load(1, 0)}, 1, 40, 0, 0, 1},
        {"an upgrade within the die", 4, {Load(0, 0), Load(1, 0), Store(1, 0)}, 1, 40 + 25, 0, 0, 1},
        {"an upgrade across dies", 4, {Load(0, 0), Load(2, 0), Store(2, 0)}, 2, 300 + 300, 1, 1, 0},
        // 2's store drops die 0's copy; 2 writes the line back to die 1's L3 as line 1024 takes its place; so
        // 1 finds it on die 1 alone (its own L3's stale copy would cost 40).
        {"a store takes the line from the other dies' L3s", 4,
         {Load(0, 0), Store(2, 0), Load(2, 1024), Load(1, 0)}, 1, 300, 2, 0, 0},
        {"processor 4 of a map of 4 is on processor 0's die", 5, {Store(4, 0), Load(1, 0)}, 1, 70, 0, 0, 0},
        {"processor 4 of a map of 4 is on processor 0's die, not 2's", 5, {Store(4, 0), Load(2, 0)}, 2, 300, 1, 0,
         0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const Replayed run = Replay(TwoDies(), r.processors, r.ops);
        EXPECT_EQ(run.clocks[static_cast<size_t>(r.who)], r.clock);
        const CacheCounts &c = run.all;
        EXPECT_EQ(c.cross_die, r.cross_die);
        EXPECT_EQ(c.cross_die_upgrades, r.cross_die_upgrades);
        EXPECT_EQ(c.l3.references - c.l3.misses, r.l3_hits);
        // Every cycle of every clock is in exactly one stall.
        uint64_t clocks = 0;
        for (const uint64_t clock : run.clocks) clocks += clock;
        EXPECT_EQ(c.stall_l1 + c.stall_l2 + c.stall_l3 + c.stall_memory + c.stall_transfer + c.stall_upgrade +
                      c.stall_cross_die + c.wait_l3 + c.wait_memory + c.wait_line,
                  clocks);
        EXPECT_EQ(c.stall_cross_die, 300 * (c.cross_die + c.cross_die_upgrades));
    }
}

// The same ops on one L3 and on dies that put every processor on one: the same clocks (but where a die-mate's
// clean copy serves, which only dies do).
TEST(MemorySystem, OneDieOfEveryProcessorIsTheOneSharedL3) {
    MemoryConfig one = TwoDies();
    one.l3->dies = {{0, 1, 2, 3}};
    MemoryConfig none = TwoDies();
    none.l3->dies.clear();
    none.cross_die_cycles.reset();
    const std::vector<Op> ops = {Load(0, 0), Store(2, 0), Load(2, 1024), Load(1, 0), Store(1, 64), Load(3, 64),
                                 Store(3, 64), Load(0, 2048), Load(1, 2048), Store(0, 2048)};
    const Replayed a = Replay(one, 4, ops), b = Replay(none, 4, ops);
    EXPECT_EQ(a.clocks, b.clocks);
    EXPECT_EQ(a.all.cross_die + a.all.cross_die_upgrades, 0u);
    EXPECT_EQ(a.all.l3.misses, b.all.l3.misses);
}

// The time each op is made at, by processor p, as the machine's clock would give it.
struct TimedOp {
    int32_t p;
    uint64_t at;
    uint32_t address;
    bool store;
};

// The cycle at which each op's data is there.
std::vector<uint64_t> Served(CheckedMemory &model, const std::vector<TimedOp> &ops) {
    std::vector<uint64_t> done;
    for (const TimedOp &op : ops) done.push_back(model.Access(op.p, 0, op.at, op.address, 4, op.store));
    return done;
}

MemoryConfig Contended(bool on) {
    MemoryConfig c = L1Only("1K:64:1", 200);
    c.transfer_cycles = 70;
    c.upgrade_cycles = 25;
    c.line_contention = on;
    return c;
}

TEST(MemorySystem, StoresToOneLineAtOneCycleAreServedInTurnInAnyOrder) {
    constexpr int32_t kStorers = 8;
    // Processor 0 stores first (the memory's 200 cycles hold the line until 200); then processors 1 to 8 store
    // at cycle 1000, each a transfer from the one before: the k-th to come waits k - 1 transfers.
    const std::vector<std::vector<int32_t>> orders = {{1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1},
                                                      {3, 8, 1, 6, 2, 7, 5, 4}};
    for (const std::vector<int32_t> &order : orders) {
        SCOPED_TRACE(order[0]);
        CheckedMemory model(Contended(true));
        for (int32_t p = 0; p <= kStorers; ++p) model.AddProcessor();
        std::vector<TimedOp> ops = {{0, 0, 0x40, true}};
        for (const int32_t p : order) ops.push_back({p, 1000, 0x44, true});
        const std::vector<uint64_t> done = Served(model, ops);
        EXPECT_EQ(done[0], 200u);
        uint64_t waited = 0;
        for (size_t k = 1; k < done.size(); ++k) {
            EXPECT_EQ(done[k], 1000 + 70 * k) << k;
            EXPECT_EQ(model.counts(order[k - 1], 0).wait_line, 70 * (k - 1)) << k;
            waited += model.counts(order[k - 1], 0).wait_line;
        }
        EXPECT_EQ(waited, 70u * (kStorers - 1) * kStorers / 2);
    }
    // Without line contention each is one transfer, at once.
    CheckedMemory plain(Contended(false));
    for (int32_t p = 0; p <= kStorers; ++p) plain.AddProcessor();
    std::vector<TimedOp> ops = {{0, 0, 0x40, true}};
    for (int32_t p = 1; p <= kStorers; ++p) ops.push_back({p, 1000, 0x44, true});
    const std::vector<uint64_t> done = Served(plain, ops);
    for (size_t k = 1; k < done.size(); ++k) EXPECT_EQ(done[k], 1070u);
}

TEST(MemorySystem, AContendedLineHoldsEachRequestForItsServiceOnlyAndOtherLinesNot) {
    CheckedMemory model(Contended(true));
    for (int32_t p = 0; p < 4; ++p) model.AddProcessor();
    // Three processors share line 0 (0 from the memory until 200; 1 and 2 then from it, the memory serving a
    // clean line each time: 200 cycles held each).
    const std::vector<uint64_t> loads = Served(model, {{0, 0, 0, false}, {1, 0, 0, false}, {2, 0, 0, false}});
    EXPECT_EQ(loads, (std::vector<uint64_t>{200, 400, 600}));
    // At 1000 all three store: 0's upgrade (25 cycles), then 1's and 2's transfers from the one before; and 3's
    // load of another line is served at once.
    const std::vector<uint64_t> stores =
        Served(model, {{0, 1000, 0, true}, {1, 1000, 4, true}, {2, 1000, 8, true}, {3, 1000, 64, false}});
    EXPECT_EQ(stores, (std::vector<uint64_t>{1025, 1095, 1165, 1200}));
    EXPECT_EQ(model.counts(2, 0).wait_line, 400u + 95u);
    EXPECT_EQ(model.counts(3, 0).wait_line, 0u);
}

// The checks, each rule broken on purpose after accesses that keep it: the breach is reported.
TEST(MemorySystem, TheChecksReportEachRuleBroken) {
    using T = MemorySystemTestAccess;
    // Direct-mapped L1s of 16 sets (lines 1024 bytes apart share one), an L2 of 64; a next-line prefetcher.
    MemoryConfig two = L1Only("1K:64:1");
    two.l2 = Level("4K:64:1");
    MemoryConfig prefetching = L1Only("1K:64:1");
    prefetching.l1->prefetch.kind = PrefetchKind::kNextLine;
    prefetching.l1->prefetch.degree = 1;
    struct Row {
        const char *name;
        MemoryConfig config;
        std::vector<Op> ops;
        void (*breach)(MemorySystem &);
        const char *report;  // a part of what the checks say
    };
    const std::vector<Row> rows = {
        {"a holder left after an eviction", L1Only("1K:64:1"), {Load(0, 0), Load(1, 0), Load(0, 1024)},
         [](MemorySystem &m) { T::Holders(m, 0) |= 1; }, "processor 0 holds no copy"},
        {"a copy the directory does not know", L1Only("1K:64:1"), {Load(0, 0)},
         [](MemorySystem &m) { T::Holders(m, 0) = 0; }, "the L1 of 0: line 0: held here, and the directory names no"},
        {"a dirty owner that holds the line clean", L1Only("1K:64:1"), {Store(1, 0), Load(0, 0)},
         [](MemorySystem &m) { T::Dirty(m, 0) = 1; }, "L1 copy is S and the directory's dirty owner is 1"},
        {"a modified copy the directory has no owner for", L1Only("1K:64:1"), {Store(0, 0)},
         [](MemorySystem &m) { T::Dirty(m, 0) = -1; }, "L1 copy is M and the directory's dirty owner is -1"},
        {"a pending mark on the tag and not in the flags", L1Only("1K:64:1"), {Load(0, 64)},
         [](MemorySystem &m) { T::Level(m, 0, 0).tag[T::Way(m, 0, 0, 1)] |= CacheArray::kPendingTag; },
         "marks a pending miss"},
        {"an L1 line that its L2 lost", two, {Load(0, 0)},
         [](MemorySystem &m) { T::Level(m, 0, 1).Drop(T::Way(m, 0, 1, 0)); }, "the L2 does not"},
        {"an L1 copy in another state than its L2's", two, {Load(0, 0), Store(0, 0)},
         [](MemorySystem &m) { T::Level(m, 0, 0).flags[T::Way(m, 0, 0, 0)] = 2; }, "are not the L2's"},
        {"stores tracked that nobody lost", L1Only("1K:64:1"), {Store(0, 0)},
         [](MemorySystem &m) { T::Track(m, 0); }, "tracked"},
        {"a prefetch in flight with no marked copy", prefetching, {Load(0, 0)},
         [](MemorySystem &m) { T::Fly(m, 0, 7); }, "prefetches in flight"},
        {"a line put in a second way of its set", L1Only("1K:64:2"), {Load(0, 0)},
         [](MemorySystem &m) { T::Level(m, 0, 0).Put(T::Level(m, 0, 0).Victim(0), 0); }, "holds line 0 twice"},
        {"an L3's line that the directory says it never held", ThreeLevels(), {Load(0, 0)},
         [](MemorySystem &m) { T::L3Ever(m, 0) = 0; }, "the L3 of 0: line 0: held here, and the directory names no"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        CheckedMemory model(r.config);
        model.AddProcessor();
        model.AddProcessor();
        for (const Op &op : r.ops) model.Access(op.p, 0, 0, op.address, op.bytes, op.store);
        r.breach(model);
        EXPECT_NE(model.CheckInvariants().find(r.report), std::string::npos) << model.CheckInvariants();
    }
}

}  // namespace

// The room the host still has (under a bound of the address space) bounds what the model makes, before it
// makes it, and what it grows, as its own bound of kMostHostBytes does.
TEST(MemorySystem, TheHostsRoomBoundsTheCachesItMakesAndTheDirectoryItGrows) {
    const MemoryConfig c = L1Only("32K:64:8");
    const uint64_t cache = CacheArray::HostBytes(c.l1->geometry, 6);
    const uint64_t top = (uint64_t{1} << 26 >> 12) * sizeof(void *);  // the directory's top: a pointer a leaf
    const uint64_t leaf = (uint64_t{1} << 12) * 32;                    // a leaf of 2^12 entries of 32 bytes
    const auto refusal = [](auto make) {
        try {
            make();
        } catch (const SimError &e) {
            return std::string(e.what());
        }
        return std::string("none");
    };
    const char *room = "this process can still have under its address-space limit (ulimit -v)";
    // No room for the first processor's caches: refused before any is made.
    EXPECT_NE(refusal([&] { MemorySystem(c, 1, top + cache - 1).AddProcessor(); }).find(room), std::string::npos);
    // Room for one processor's: the second is refused as it comes, naming the processors.
    MemorySystem one(c, 1, top + cache + 1000);
    one.AddProcessor();
    const std::string second = refusal([&] { one.AddProcessor(); });
    EXPECT_NE(second.find("for 2 processors"), std::string::npos) << second;
    EXPECT_NE(second.find(room), std::string::npos) << second;
    // Room for a few leaves of the directory: lines 256 KiB apart, a leaf each, exhaust it; the model's own bound
    // does not stop the same accesses.
    for (const bool bounded : {true, false}) {
        MemorySystem grow(c, 1, bounded ? top + cache + 3 * leaf + leaf / 2 : UINT64_MAX);
        grow.AddProcessor();
        for (uint32_t k = 0; k < 8; ++k) grow.Access(0, 0, 0, k << 18, 4, false);
        EXPECT_EQ(grow.exhausted(), bounded);
        if (bounded) {
            EXPECT_NE(grow.Exhausted().find(room), std::string::npos) << grow.Exhausted();
        }
    }
}
