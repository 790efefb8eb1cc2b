// The core with time alone: what a block's words say (its classes, where
// its addresses come from, its fences), the cycles a block takes, and known
// answers of the core driven as its processor drives it, over a fake memory
// whose every access costs a fixed latency (or a scripted one).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/block_timing.h"
#include "core/core.h"
#include "fake_memory_port.h"
#include "mips_asm.h"

namespace {

using namespace mips;

uint32_t Bit(uint32_t r) { return uint32_t{1} << r; }

TEST(BlockTiming, AnAddressComesFromTheRegistersAndLoadsItIsComputedFrom) {
    struct Case {
        const char *name;
        std::vector<uint32_t> words;
        size_t access;  // the access looked at
        uint32_t regs, loads;
    };
    const Case cases[] = {
        {"a pointer chase", {lw(t0, 0, t0), bne(t0, zero, -2), nop}, 0, Bit(t0), 0},
        {"through arithmetic", {lw(t1, 0, a0), sll(t2, t1, 2), addu(t2, t2, a1), lw(v0, 0, t2)}, 1, Bit(a1), Bit(0)},
        {"a constant address", {lui(t0, 0x41), lw(t1, 0, t0)}, 0, 0, 0},
        {"a load's register overwritten first", {lw(t1, 0, a0), addiu(t1, a2, 4), lw(v0, 0, t1)}, 1, Bit(a2), 0},
        {"a floating-point load writes no address", {ldc1(0, 0, a0), ldc1(2, 8, a0), sdc1(2, 0, a0)}, 2, Bit(a0), 0},
        {"after an sc's two", {sc(t1, 0, a0), lw(t2, 0, t1)}, 2, 0, 0},
    };
    for (const Case &c : cases) {
        const BlockTiming t = DecodeBlockTiming(c.words);
        ASSERT_LT(c.access, t.accesses.size()) << c.name;
        EXPECT_EQ(t.accesses[c.access].regs, c.regs) << c.name;
        EXPECT_EQ(t.accesses[c.access].loads, c.loads) << c.name;
    }
}

TEST(BlockTiming, TheRegistersABlockLeavesSayWhatTheyComeFrom) {
    // t0 from the load, t1 from t0's value at the start, t2 from nothing; a0 untouched.
    const BlockTiming t = DecodeBlockTiming(std::vector<uint32_t>{lw(t0, 0, t0), addu(t1, t0, zero), lui(t2, 1)});
    ASSERT_EQ(t.writes.size(), 3u);
    EXPECT_EQ(t.written, Bit(t0) | Bit(t1) | Bit(t2));
    for (const RegisterWrite &w : t.writes) {
        EXPECT_EQ(w.regs, 0u) << "$" << int{w.reg};
        EXPECT_EQ(w.loads, w.reg == t2 ? 0u : Bit(0)) << "$" << int{w.reg};
    }
    EXPECT_EQ(t.write_loads, Bit(0));
}

TEST(BlockTiming, ClassesFencesAndTheEnginesReadOfAnSc) {
    const BlockTiming t = DecodeBlockTiming(std::vector<uint32_t>{
        add_d(0, 2, 4), sub_d(0, 0, 4), mul_d(2, 2, 2), div_d(4, 2, 0), sqrt_d(6, 4), mov_d(8, 6), kSync,
        ll(t0, 0, a0), addiu(t0, t0, 1), sc(t0, 0, a0), ldc1(0, 0, a1), kSync});
    EXPECT_EQ(t.others, 9u);  // the six of the coprocessor, two syncs, addiu
    EXPECT_EQ(t.fp_add, 2u);
    EXPECT_EQ(t.fp_multiply, 1u);
    EXPECT_EQ(t.fp_divide, 2u);
    ASSERT_EQ(t.accesses.size(), 4u);  // ll, the sc's read and write, ldc1
    EXPECT_TRUE(t.accesses[0].sync_before && t.accesses[0].fence && !t.accesses[0].store);
    EXPECT_TRUE(t.accesses[1].sc_read && t.accesses[1].fence && !t.accesses[1].store);
    EXPECT_TRUE(!t.accesses[2].sc_read && t.accesses[2].fence && t.accesses[2].store);
    EXPECT_FALSE(t.accesses[3].fence || t.accesses[3].sync_before);
    EXPECT_TRUE(t.sync_after);
}

TEST(CoreConfig, ABlockIssuesAtTheWidthAndNoFasterThanItsUnits) {
    struct Case {
        const char *name;
        std::vector<uint32_t> words;
        uint64_t width, fp_add, fp_multiply, fp_divide;  // thousandths of a cycle
        uint32_t cycles;
    };
    const std::vector<uint32_t> eight(8, addu(t0, t0, t1));
    const Case cases[] = {
        {"8 at width 4", eight, 4, 0, 0, 0, 2},
        {"8 at width 8", eight, 8, 0, 0, 0, 1},
        {"8 at width 3", eight, 3, 0, 0, 0, 3},
        {"loads and stores outside the width: one cycle at least", {ldc1(0, 0, a0), ldc1(2, 8, a0), sdc1(2, 0, a0)},
         1, 0, 0, 0, 1},
        {"adds at two a cycle", {add_d(0, 0, 2), add_d(4, 4, 2), sub_d(6, 6, 2), add_d(8, 8, 2)}, 8, 500, 0, 0, 2},
        {"adds bounded by the width alone", {add_d(0, 0, 2), add_d(4, 4, 2), sub_d(6, 6, 2), add_d(8, 8, 2)}, 2, 0,
         0, 0, 2},
        {"multiplies at one a cycle", {mul_d(0, 0, 2), mul_d(4, 4, 2), mul_d(6, 6, 2)}, 8, 500, 1000, 0, 3},
        {"divides and a square root at 5 each", {div_d(0, 0, 2), div_d(4, 4, 2), sqrt_d(6, 6)}, 8, 0, 0, 5000, 15},
        {"moves are no adds", {mov_d(0, 2), mov_d(4, 2), mov_d(6, 2), mov_d(8, 2)}, 4, 1000, 0, 0, 1},
        {"a third of a cycle rounds up", {add_d(0, 0, 2), add_d(4, 4, 2)}, 8, 1334, 0, 0, 3},
    };
    for (const Case &c : cases) {
        CoreConfig config;
        config.width = c.width;
        config.fp_add_millicycles = c.fp_add;
        config.fp_multiply_millicycles = c.fp_multiply;
        config.fp_divide_millicycles = c.fp_divide;
        EXPECT_EQ(config.BlockCycles(DecodeBlockTiming(c.words)), c.cycles) << c.name;
    }
    CoreConfig config;
    config.width = 4;
    EXPECT_EQ(config.BlockCycles(9), 3u);
    EXPECT_EQ(config.BlockCycles(0), 1u);
}

// The processor's part: each access of `iterations` runs of one block, every one of which costs `latency` (a
// miss), each at a line of its own.
struct Drive {
    uint64_t clock = 0;    // after the last block
    uint64_t drained = 0;  // once everything in flight has ended
    CoreCounts counts;     // before that drain
};
Drive Loop(const CoreConfig &config, const std::vector<uint32_t> &words, int iterations, uint64_t latency) {
    FakeMemoryPort memory;
    memory.latency = latency;
    Core core(config, memory, 0);
    const BlockTiming t = DecodeBlockTiming(words);
    uint64_t now = 0;
    uint32_t address = 0x10000;
    for (int i = 0; i < iterations; ++i) {
        now = core.BeginBlock(now, &t, static_cast<uint32_t>(words.size()), config.BlockCycles(t));
        for (uint32_t k = 0; k < t.accesses.size(); ++k) {
            const AccessTiming &a = t.accesses[k];
            if (a.sc_read) continue;
            now = core.Access(0, now, k, address += 64, 4, a.store);
        }
    }
    Drive d;
    d.clock = now;
    d.counts = core.counts();
    d.drained = core.Drain(now);
    return d;
}

CoreConfig Config(uint64_t width, uint64_t window, uint64_t misses, uint64_t stores) {
    CoreConfig c;
    c.width = width;
    c.window = window;
    c.outstanding_misses = misses;
    c.store_buffer = stores;
    return c;
}

TEST(Core, AChainOfDependentMissesCostsEachLatencyInFull) {
    // lw t0, 0(t0): each load's address is the one before's value. One cycle of issue, then 100 per load,
    // however many misses the core could have in flight.
    const std::vector<uint32_t> chase = {lw(t0, 0, t0), bne(t0, zero, -2), nop};
    const Drive d = Loop(Config(4, 256, 16, 0), chase, 10, 100);
    EXPECT_EQ(d.drained, 1 + 10 * 100u);
    EXPECT_EQ(d.counts.issue, 10u);
    EXPECT_EQ(d.counts.address, 9 * 99u);  // each load after the first waits for its address
    // The same through arithmetic on the loaded value.
    const std::vector<uint32_t> indexed = {lw(t1, 0, t0), sll(t1, t1, 2), addu(t0, t1, a0), bne(t0, zero, -4), nop};
    EXPECT_EQ(Loop(Config(4, 256, 16, 0), indexed, 10, 100).drained, 1 + 10 * 100u);
}

TEST(Core, IndependentMissesOverlapUpToTheLimitAndTheWindow) {
    // lw t1, 0(t0); addiu t0, t0, 64: four instructions, one cycle, a miss of 100 each; 32 of them.
    const std::vector<uint32_t> stream = {lw(t1, 0, t0), addiu(t0, t0, 64), bne(t0, a0, -3), nop};
    struct Case {
        uint64_t window, misses, drained, window_waits, slot_waits;
    };
    const Case cases[] = {
        {256, 8, 408, 0, 3 * 92},        // eight at once: the 32 take four rounds of 100 (the last issues at 308)
        {256, 32, 132, 0, 0},            // all at once: the last issues at cycle 32
        {256, 1, 3201, 0, 31 * 99},      // one at a time: 100 each, issued one cycle after the one before ends
        {4, 8, 3232, 31 * 100, 0},       // a window of one iteration: the next block waits for each miss
    };
    for (const Case &c : cases) {
        const Drive d = Loop(Config(4, c.window, c.misses, 0), stream, 32, 100);
        EXPECT_EQ(d.drained, c.drained) << "window " << c.window << ", misses " << c.misses;
        EXPECT_EQ(d.counts.window, c.window_waits) << "window " << c.window << ", misses " << c.misses;
        EXPECT_EQ(d.counts.slots, c.slot_waits) << "window " << c.window << ", misses " << c.misses;
    }
}

TEST(Core, AFullStoreBufferStallsAndStoresLeaveItInOrder) {
    // sw t1, 0(t0); addiu t0, t0, 64: eight stores of 100 each, issued a cycle apart, their misses overlapped.
    const std::vector<uint32_t> stores = {sw(t1, 0, t0), addiu(t0, t0, 64), bne(t0, a0, -3), nop};
    struct Case {
        uint64_t entries, clock, drained, waits;
    };
    const Case cases[] = {
        {16, 8, 108, 0},     // never full: the core is done issuing at cycle 8, the last store at 108
        {4, 104, 204, 96},   // the fifth store waits for the first to leave (101), the next ones no more
        {0, 808, 808, 800},  // no buffer: each store waits for itself
    };
    for (const Case &c : cases) {
        const Drive d = Loop(Config(4, 256, 8, c.entries), stores, 8, 100);
        EXPECT_EQ(d.clock, c.clock) << c.entries << " entries";
        EXPECT_EQ(d.drained, c.drained) << c.entries << " entries";
        EXPECT_EQ(d.counts.stores, c.waits) << c.entries << " entries";
    }
    // A slow store ahead holds the faster ones behind it in the buffer: they leave after it.
    FakeMemoryPort memory;
    memory.script = {500, 10, 10};
    Core core(Config(4, 256, 8, 2), memory, 0);
    const BlockTiming t = DecodeBlockTiming(std::vector<uint32_t>{sw(t1, 0, t0), sw(t1, 0, a0), sw(t1, 0, a1)});
    uint64_t now = core.BeginBlock(0, &t, 3, 1);
    now = core.Access(0, now, 0, 0x100, 4, true);
    now = core.Access(0, now, 1, 0x200, 4, true);
    EXPECT_EQ(now, 1u);
    core.Access(0, now, 2, 0x300, 4, true);
    // Full until the first leaves, the second with it.
    EXPECT_EQ(memory.log, (std::vector<std::string>{"store 0x100 at 1", "store 0x200 at 1", "store 0x300 at 501"}));
}

TEST(Core, BlocksInThousandthsCarryWhatIsLeftOfACycle) {
    // The image's daxpy of one element a block: ldc1, ldc1, mul.d, sub.d, sdc1, addiu, bne, nop.
    const std::vector<uint32_t> element = {ldc1(2, 0, a0), ldc1(0, 0, a1),  mul_d(2, 4, 2), sub_d(0, 0, 2),
                                           sdc1(0, 0, a1), addiu(a0, a0, 8), bne(a0, a2, -7), nop};
    struct Case {
        const char *name;
        uint64_t block, width, fp;  // thousandths: the least a block takes, the units' cycles
        uint32_t cycles;            // of one block, in the unit of the configuration
        uint64_t clock;             // after 100 blocks
    };
    const Case cases[] = {
        {"whole cycles: at least one a block", 0, 16, 250, 1, 100},
        {"thousandths: the least a block takes", 400, 16, 100, 400, 40},
        {"thousandths: the five other instructions at the width", 100, 4, 100, 1250, 125},
        {"thousandths: the floating-point units, unrounded", 100, 16, 500, 500, 50},
        {"a third of a cycle: the carry keeps the sum exact", 333, 16, 0, 333, 33},
    };
    for (const Case &c : cases) {
        CoreConfig config = Config(c.width, 256, 8, 8);
        config.block_millicycles = c.block;
        config.fp_add_millicycles = config.fp_multiply_millicycles = c.fp;
        const BlockTiming t = DecodeBlockTiming(element);
        EXPECT_EQ(config.BlockCycles(t), c.cycles) << c.name;
        FakeMemoryPort memory;  // every access a hit
        Core core(config, memory, 0);
        uint64_t now = 0;
        for (int i = 0; i < 100; ++i) now = core.BeginBlock(now, &t, 8, config.BlockCycles(t));
        EXPECT_EQ(now, c.clock) << c.name;
        EXPECT_EQ(core.counts().issue, c.clock) << c.name;
        // A skip of the same blocks moves the clock as running them would, the carry included.
        Core skipping(config, memory, 0);
        uint64_t at = skipping.BeginBlock(0, &t, 8, config.BlockCycles(t));
        EXPECT_EQ(skipping.Skip(at, 99 * 8, 99 * uint64_t{config.BlockCycles(t)}), c.clock) << c.name;
    }
}

TEST(Core, MissesIntoOneL1SetWaitForItsFillBuffers) {
    // lw t1, 0(t0); addiu t0, t0, 64: eight independent misses of 100, one cycle apart, at lines 64 bytes
    // apart: with one set they all fall into it, with 64 sets each has its own.
    const std::vector<uint32_t> stream = {lw(t1, 0, t0), addiu(t0, t0, 64), bne(t0, a0, -3), nop};
    struct Case {
        uint32_t sets;
        uint64_t set_misses, drained, waited;
    };
    const Case cases[] = {
        {1, 0, 108, 0},    // no bound of its own: all eight overlap
        {1, 1, 801, 7},    // one set, one fill at a time: each starts when the one before ends
        {1, 2, 402, 6},    // two at a time: four rounds of 100 (the second issued a cycle after the first)
        {64, 1, 108, 0},   // a set each: no wait
    };
    for (const Case &c : cases) {
        CoreConfig config = Config(4, 256, 16, 0);
        config.set_misses = c.set_misses;
        FakeMemoryPort memory;
        memory.latency = 100;
        memory.sets = c.sets;
        Core core(config, memory, 0);
        const BlockTiming t = DecodeBlockTiming(stream);
        uint64_t now = 0;
        for (uint32_t i = 0; i < 8; ++i) {
            now = core.BeginBlock(now, &t, 4, config.BlockCycles(t));
            now = core.Access(0, now, 0, 0x10000 + 64 * i, 4, false);
        }
        EXPECT_EQ(now, 8u) << c.sets << " sets, " << c.set_misses << " a set";  // the core goes on meanwhile
        EXPECT_EQ(core.counts().set, c.waited) << c.sets << " sets, " << c.set_misses << " a set";
        EXPECT_EQ(core.Drain(now), c.drained) << c.sets << " sets, " << c.set_misses << " a set";
    }
}

TEST(Core, AStoreWhoseLineWasLostFetchesItAgainAsItLeaves) {
    CoreConfig config = Config(4, 256, 8, 4);
    config.refetch_stores = true;
    const BlockTiming t = DecodeBlockTiming(std::vector<uint32_t>{lw(t1, 0, a0), sw(t1, 0, a1), sw(t1, 0, a2)});
    {
        // A load that misses (100), then two stores that hit: they leave after the load, not at their issue.
        FakeMemoryPort memory;
        memory.script = {100, 0, 0};
        Core core(config, memory, 0);
        uint64_t now = core.BeginBlock(0, &t, 3, config.BlockCycles(t));
        now = core.Access(0, now, 0, 0x100, 4, false);
        now = core.Access(0, now, 1, 0x200, 4, true);
        now = core.Access(0, now, 2, 0x300, 4, true);
        EXPECT_EQ(core.stores_in_flight(50), 2u);
        EXPECT_EQ(core.Drain(now), 101u);
        EXPECT_EQ(core.counts().refetches, 0u);
        EXPECT_EQ(memory.log, (std::vector<std::string>{"load 0x100 at 1", "store 0x200 at 1", "store 0x300 at 1",
                                                        "held? 0x200", "held? 0x300"}));
    }
    {
        // The first store's line is gone when it would leave (101): it is fetched again then (50), and the
        // store behind it leaves after it, though its own line is there.
        FakeMemoryPort memory;
        memory.script = {100, 0, 0, 50};
        memory.lost = {0x200};
        Core core(config, memory, 0);
        uint64_t now = core.BeginBlock(0, &t, 3, config.BlockCycles(t));
        now = core.Access(0, now, 0, 0x100, 4, false);
        now = core.Access(0, now, 1, 0x200, 4, true);
        now = core.Access(0, now, 2, 0x300, 4, true);
        // An access after the first store would leave: the line is looked for before it.
        now = core.BeginBlock(120, nullptr, 1, 1);
        core.Access(0, now, 0, 0x400, 4, false);
        EXPECT_EQ(core.stores_in_flight(150), 2u);
        EXPECT_EQ(core.Drain(now), 151u);
        EXPECT_EQ(core.counts().refetches, 1u);
        EXPECT_EQ(memory.log, (std::vector<std::string>{"load 0x100 at 1", "store 0x200 at 1", "store 0x300 at 1",
                                                        "held? 0x200", "store 0x200 at 101", "load 0x400 at 121",
                                                        "held? 0x300"}));
    }
}

TEST(Core, FencesWaitForEverythingInFlight) {
    // A load that misses, then a sync at the block's end: the next block starts when the load is done.
    const CoreConfig config = Config(4, 256, 8, 8);
    {
        FakeMemoryPort memory;
        memory.latency = 100;
        Core core(config, memory, 0);
        const BlockTiming t = DecodeBlockTiming(std::vector<uint32_t>{lw(t1, 0, a0), kSync});
        uint64_t now = core.BeginBlock(0, &t, 2, config.BlockCycles(t));
        now = core.Access(0, now, 0, 0x100, 4, false);
        EXPECT_EQ(now, 1u);
        EXPECT_FALSE(core.Quiescent(now));
        EXPECT_EQ(core.BeginBlock(now, nullptr, 1, 1), 102u);
        EXPECT_TRUE(core.Quiescent(102));
    }
    {
        // A store in the buffer, then an ll: it issues once the store is done, and the core waits for it.
        FakeMemoryPort memory;
        memory.script = {100, 50};
        Core core(config, memory, 0);
        const BlockTiming t = DecodeBlockTiming(std::vector<uint32_t>{sw(t1, 0, a1), ll(t0, 0, a0)});
        uint64_t now = core.BeginBlock(0, &t, 2, config.BlockCycles(t));
        now = core.Access(0, now, 0, 0x100, 4, true);
        EXPECT_EQ(now, 1u);
        EXPECT_EQ(core.stores_in_flight(now), 1u);
        EXPECT_EQ(core.Access(0, now, 1, 0x200, 4, false), 151u);
        EXPECT_EQ(memory.log, (std::vector<std::string>{"store 0x100 at 1", "load 0x200 at 101"}));
        EXPECT_EQ(core.stores_in_flight(101), 0u);
    }
}

TEST(Core, AHitChangesNothingAndASkipKeepsTheCoreQuiescent) {
    const CoreConfig config = Config(1, 16, 2, 2);
    FakeMemoryPort memory;
    memory.latency = memory.hit = 4;  // within the hit's cycles
    Core core(config, memory, 0);
    const BlockTiming t = DecodeBlockTiming(std::vector<uint32_t>{lw(t0, 0, t0), bne(t0, zero, -2), nop});
    uint64_t now = 0;
    for (int i = 0; i < 3; ++i) {
        now = core.BeginBlock(now, &t, 3, config.BlockCycles(t));
        now = core.Access(0, now, 0, 0x100, 4, false);
    }
    EXPECT_EQ(now, 6u);  // two cycles a block, the chase's hits hidden
    EXPECT_TRUE(core.Quiescent(now));
    EXPECT_EQ(core.misses_in_flight(now), 0u);
    EXPECT_EQ(core.Skip(now, 300, 200), now + 200);
    EXPECT_EQ(core.issued(), 309u);
    EXPECT_EQ(core.counts().issue, 6u + 200);
    EXPECT_TRUE(core.Quiescent(now));
}

}  // namespace
