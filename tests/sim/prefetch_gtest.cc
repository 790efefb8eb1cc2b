// The prefetchers: the detectors alone (which lines a trigger gives), and the memory system filling them: a
// stream's known counts of useful and useless prefetches, a chase with none useful, late ones on a full
// memory, useless ones evicted or invalidated, one that takes a line from another processor, and the counts
// that stay demand-only.
#include <gtest/gtest.h>

#include <vector>

#include "checked_memory.h"
#include "memory/memory_system.h"
#include "memory/prefetcher.h"

namespace {

constexpr uint32_t kLine = 64, kShift = 6, kPage = 4096;

PrefetchConfig Kind(PrefetchKind kind, uint64_t degree = 1, uint64_t distance = 8) {
    PrefetchConfig c;
    c.kind = kind;
    c.degree = degree;
    c.distance = distance;
    return c;
}

std::vector<uint32_t> Triggers(Prefetcher &f, const std::vector<uint32_t> &lines) {
    std::vector<uint32_t> out;
    for (const uint32_t l : lines) f.Trigger(l, out);
    return out;
}

TEST(Prefetcher, NextLineGivesTheDegreesLinesWithinThePage) {
    Prefetcher one(Kind(PrefetchKind::kNextLine), kShift), three(Kind(PrefetchKind::kNextLine, 3), kShift);
    EXPECT_EQ(Triggers(one, {100}), (std::vector<uint32_t>{101}));
    EXPECT_EQ(Triggers(three, {100}), (std::vector<uint32_t>{101, 102, 103}));
    // Line 126 of 64-byte lines is the page's last but one: the page ends the run.
    EXPECT_EQ(Triggers(three, {126}), (std::vector<uint32_t>{127}));
    EXPECT_EQ(Triggers(three, {127}), (std::vector<uint32_t>{}));
    Prefetcher none(Kind(PrefetchKind::kNone), kShift);
    EXPECT_EQ(Triggers(none, {100, 101, 102}), (std::vector<uint32_t>{}));
}

TEST(Prefetcher, AStreamIsConfirmedByThreeTriggersAndRunsItsDistanceAheadInEitherDirection) {
    struct Row {
        const char *name;
        std::vector<uint32_t> triggers, want;
    };
    const Row rows[] = {
        // 64, 65, 66 confirm; then up to 66 + 8, 4 a trigger: 67-70; 67 adds 71-74 (its limit 75: 4 at most).
        {"ascending", {64, 65, 66, 67}, {67, 68, 69, 70, 71, 72, 73, 74}},
        {"descending", {127, 126, 125}, {124, 123, 122, 121}},
        {"steps of two", {64, 66, 68}, {69, 70, 71, 72}},
        {"a jump starts again", {64, 65, 70, 71}, {}},
        {"the page ends it", {124, 125, 126}, {127}},
        {"a turn trains the other way", {70, 71, 72, 71, 70}, {73, 74, 75, 76, 69, 68, 67, 66}},
        {"a repeated line is no step", {64, 64, 65, 65}, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Prefetcher f(Kind(PrefetchKind::kStream, 4, 8), kShift);
        EXPECT_EQ(Triggers(f, r.triggers), r.want);
    }
}

TEST(Prefetcher, AStreamTableFollowsSixteenPagesAtOnce) {
    Prefetcher f(Kind(PrefetchKind::kStream, 1, 1), kShift);
    std::vector<uint32_t> lines;
    // Two triggers in each of 17 pages: the 17th takes the entry of the first, which starts again.
    for (uint32_t page = 0; page < 17; ++page) lines.insert(lines.end(), {page * 64, page * 64 + 1});
    lines.push_back(64 + 2);  // page 1 still has its two: its stream is confirmed
    lines.push_back(2);       // page 0 was replaced: no third trigger there
    EXPECT_EQ(Triggers(f, lines), (std::vector<uint32_t>{64 + 3}));
}

LevelConfig Level(const char *geometry, uint64_t cycles = 0, PrefetchConfig prefetch = {}) {
    LevelConfig level;
    level.geometry = CacheGeometry::Parse(geometry);
    level.cycles = cycles;
    level.prefetch = prefetch;
    return level;
}

struct Op {
    int32_t p;
    uint32_t address;
    bool store;
};

// Runs the ops, each processor at its own clock; its counts and clocks.
struct Replayed {
    std::vector<CacheCounts> counts;
    std::vector<uint64_t> clocks;
};

Replayed Replay(const MemoryConfig &config, int32_t processors, const std::vector<Op> &ops) {
    CheckedMemory model(config);
    Replayed run;
    run.clocks.assign(static_cast<size_t>(processors), 0);
    for (int32_t p = 0; p < processors; ++p) model.AddProcessor();
    for (const Op &op : ops) {
        uint64_t &clock = run.clocks[static_cast<size_t>(op.p)];
        clock = model.Access(op.p, 0, clock, op.address, 8, op.store);
    }
    for (int32_t p = 0; p < processors; ++p) run.counts.push_back(model.counts(p, 0));
    return run;
}

// One load of each of `lines` lines from `base`, in order.
std::vector<Op> Stream(uint32_t base, uint32_t lines, int32_t p = 0) {
    std::vector<Op> ops;
    for (uint32_t k = 0; k < lines; ++k) ops.push_back({p, base + k * kLine, false});
    return ops;
}

MemoryConfig TwoLevels(PrefetchConfig l1, PrefetchConfig l2, uint64_t memory_cycles = 100) {
    MemoryConfig c;
    c.l1 = Level("4K:64:4", 0, l1);
    c.l2 = Level("64K:64:8", 10, l2);
    c.memory_cycles = memory_cycles;
    return c;
}

TEST(PrefetchingMemory, AStreamOfNLinesInAPageMissesThreeTimesInTheL2AndFindsTheRestPrefetched) {
    for (const uint32_t n : {8u, 32u, 64u}) {
        SCOPED_TRACE(n);
        const Replayed run = Replay(TwoLevels({}, Kind(PrefetchKind::kStream, 4, 8)), 1, Stream(0x10000, n));
        const CacheCounts &c = run.counts[0];
        EXPECT_EQ(c.references, n);
        EXPECT_EQ(c.misses, n);  // the L1's: every line is new to it
        EXPECT_EQ(c.l2.references, n);
        EXPECT_EQ(c.l2.misses, 3u);
        // Lines 3 up to 8 past the last (or the page's end) were issued; all but those past the last used.
        const uint64_t issued = std::min(n + 7, 63u) - 2;
        EXPECT_EQ(c.l2_prefetch.issued, issued);
        EXPECT_EQ(c.l2_prefetch.useful, n - 3);
        EXPECT_EQ(c.l2_prefetch.useless + c.l2_prefetch.taken, 0u);
        EXPECT_EQ(c.l1_prefetch.issued, 0u);
        // Only the three misses cost the memory's cycles, the rest the L2's and what they waited for their
        // prefetches (those issued at line 3's trigger are still on their way at line 7).
        EXPECT_EQ(c.stall_memory, 300u);
        EXPECT_GT(c.l2_prefetch.late, 0u);
        EXPECT_EQ(run.clocks[0], 300 + 10 * (n - 3) + c.wait_prefetch);
    }
}

TEST(PrefetchingMemory, AChaseWithNoStreamGetsNoUsefulPrefetch) {
    // Every page visited by steps of 5 lines, the pages in turn: no stream, and the next line is long gone
    // from a 1K L1 when the chase comes to it.
    std::vector<Op> ops;
    for (uint32_t k = 0; k < 64; ++k)
        for (uint32_t page = 0; page < 16; ++page) ops.push_back({0, page * kPage + (k * 5 % 64) * kLine, false});
    MemoryConfig c = TwoLevels(Kind(PrefetchKind::kNextLine), Kind(PrefetchKind::kStream, 4, 8));
    c.l1 = Level("1K:64:1", 0, Kind(PrefetchKind::kNextLine));
    const CacheCounts got = Replay(c, 1, ops).counts[0];
    EXPECT_EQ(got.l2_prefetch.issued, 0u);
    EXPECT_EQ(got.l1_prefetch.useful, 0u);
    EXPECT_EQ(got.l1_prefetch.issued, 64u * 16 - 16);  // every line but each page's last
    EXPECT_GE(got.l1_prefetch.useless, got.l1_prefetch.issued - 16);
}

TEST(PrefetchingMemory, APrefetchBehindAFullMemoryIsLateAndItsDemandWaitsOnlyForWhatRemains) {
    // One line per 100 cycles: the demand for line 0 takes window 0, its next line's prefetch window 1, and so
    // on; each demand comes 100 cycles before its line is there and waits for the rest.
    MemoryConfig c;
    c.l1 = Level("1K:64:1", 0, Kind(PrefetchKind::kNextLine));
    c.memory_cycles = 100;
    c.memory_bandwidth = 1;
    const Replayed run = Replay(c, 1, Stream(0, 8));
    const CacheCounts &got = run.counts[0];
    EXPECT_EQ(got.misses, 1u);
    EXPECT_EQ(got.l1_prefetch.issued, 8u);  // lines 1 to 8
    EXPECT_EQ(got.l1_prefetch.useful, 7u);
    EXPECT_EQ(got.l1_prefetch.late, 7u);
    EXPECT_EQ(got.wait_prefetch, 700u);
    EXPECT_EQ(got.wait_memory, 0u);  // the demands' own: a prefetch's wait is nobody's
    EXPECT_EQ(run.clocks[0], 800u);
}

TEST(PrefetchingMemory, APrefetchedLineThatLeavesUnusedIsUseless) {
    MemoryConfig c;
    c.l1 = Level("1K:64:1", 0, Kind(PrefetchKind::kNextLine));
    c.memory_cycles = 10;
    // Lines 0-3 streamed (line 4 prefetched), then a line of line 4's set: line 4 is evicted unused.
    std::vector<Op> ops = Stream(0, 4);
    ops.push_back({0, 4 * kLine + 1024, false});
    CacheCounts got = Replay(c, 1, ops).counts[0];
    EXPECT_EQ(got.l1_prefetch.issued, 5u);  // lines 1-4, and the next of the last load's
    EXPECT_EQ(got.l1_prefetch.useful, 3u);
    EXPECT_EQ(got.l1_prefetch.useless, 1u);
    // Or another processor's store to it: invalidated unused, counted for the processor that prefetched it.
    ops = Stream(0, 4);
    ops.push_back({1, 4 * kLine, true});
    const Replayed run = Replay(c, 2, ops);
    EXPECT_EQ(run.counts[0].l1_prefetch.useless, 1u);
    EXPECT_EQ(run.counts[1].invalidations_sent, 1u);
}

TEST(PrefetchingMemory, APrefetchOfALineAnotherHoldsDirtyTakesItAsATransfer) {
    MemoryConfig c;
    c.l1 = Level("1K:64:1", 0, Kind(PrefetchKind::kNextLine));
    c.memory_cycles = 100;
    c.transfer_cycles = 40;
    c.upgrade_cycles = 20;
    struct Row {
        const char *name;
        bool store;  // processor 1 stores to line 1 (modified) or loads it alone (exclusive)
        uint64_t upgrades;
    };
    for (const Row &r : {Row{"dirty", true, 1}, Row{"exclusive", false, 1}}) {
        SCOPED_TRACE(r.name);
        // Processor 1 holds line 1; processor 0's load of line 0 prefetches it; then processor 1 stores to it.
        const Replayed run = Replay(c, 2, {{1, kLine, r.store}, {0, 0, false}, {1, kLine, true}, {0, kLine, false}});
        const CacheCounts &p0 = run.counts[0], &p1 = run.counts[1];
        // Line 1, then line 2 after its demand miss: processor 1's own prefetcher had brought line 2 after its
        // access to line 1, and holds it exclusive.
        EXPECT_EQ(p0.l1_prefetch.issued, 2u);
        EXPECT_EQ(p0.l1_prefetch.taken, 2u);
        EXPECT_EQ(p1.l1_prefetch.issued, 1u);
        // Processor 1's copy became shared: its store is an upgrade, which invalidates the prefetched copy
        // unused; processor 0's load of it is then a sharing miss.
        EXPECT_EQ(p1.upgrades, r.upgrades);
        EXPECT_EQ(p1.misses, 1u);
        EXPECT_EQ(p0.l1_prefetch.useless, 1u);
        EXPECT_EQ(p0.l1_prefetch.useful, 0u);
        EXPECT_EQ(p0.misses, 2u);
        EXPECT_EQ(p0.transfers, 1u);  // the demand's, after the upgrade: the prefetch's counts in no demand figure
    }
}

TEST(PrefetchingMemory, EachProcessorsClockIsItsStallsAndWaitsWithBothPrefetchersOnAFullMemory) {
    // The L1's prefetches find the L2's still on their way: they follow them, and only a demand's wait counts.
    std::vector<Op> ops;
    for (uint32_t pass = 0; pass < 2; ++pass)
        for (uint32_t k = 0; k < 256; ++k) ops.push_back({static_cast<int32_t>(k % 2), (k / 2 + pass * 512) * kLine, k % 5 == 0});
    for (const uint64_t bandwidth : {uint64_t{0}, uint64_t{2}, uint64_t{8}}) {
        SCOPED_TRACE(bandwidth);
        MemoryConfig c = TwoLevels(Kind(PrefetchKind::kNextLine, 2), Kind(PrefetchKind::kStream, 4, 16));
        c.memory_bandwidth = bandwidth;
        c.upgrade_cycles = 7;
        const Replayed run = Replay(c, 2, ops);
        for (size_t p = 0; p < 2; ++p) {
            const CacheCounts &k = run.counts[p];
            EXPECT_EQ(run.clocks[p], k.stall_l1 + k.stall_l2 + k.stall_l3 + k.stall_memory + k.stall_transfer +
                                         k.stall_upgrade + k.wait_l3 + k.wait_memory + k.wait_prefetch);
            EXPECT_GT(k.l1_prefetch.useful, 0u);
            EXPECT_GT(k.l2_prefetch.useful, 0u);
        }
    }
}

TEST(PrefetchingMemory, WithoutPrefetchersNothingMovesAndTheCountsStayZero) {
    std::vector<Op> ops = Stream(0, 64);
    const std::vector<Op> again = Stream(0x20000, 64);
    ops.insert(ops.end(), again.begin(), again.end());
    const Replayed run = Replay(TwoLevels({}, {}), 1, ops);
    const CacheCounts &c = run.counts[0];
    EXPECT_EQ(c.l2.misses, 128u);
    EXPECT_EQ(run.clocks[0], 128u * 100);
    EXPECT_EQ(c.l1_prefetch.issued + c.l2_prefetch.issued + c.wait_prefetch, 0u);
}

}  // namespace
