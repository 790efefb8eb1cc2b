// A simulated processor alone, over a fake memory: the acts that move its clock (a block's issue, an access
// waited for or through its core in the protocol's order, a drain, a fast-forwarded loop, a wait, the start of
// a quantum), its spin, what it counts and when it stops counting, and the table that holds the processors.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/block_timing.h"
#include "fake_memory_port.h"
#include "machine/processor.h"
#include "mips_asm.h"

namespace {

using namespace mips;

constexpr size_t kFunctions = 3, kServices = 4, kPhases = 3;

// A processor over `memory` (with a core of `core`, if given), function f's accesses counting in phase 2 * f.
struct Bench {
    FakeMemoryPort memory;
    std::vector<uint16_t> phase_of = {0, 2, 4};
    std::optional<CoreConfig> core;
    std::unique_ptr<Processor> processor;

    explicit Bench(std::optional<CoreConfig> with_core = std::nullopt, uint64_t clock = 0, bool counting = true,
                   int32_t cache_index = 0)
        : core(std::move(with_core)) {
        processor = std::make_unique<Processor>(7, ProcessorParts{&memory, core ? &*core : nullptr, &phase_of},
                                                clock, nullptr, ProcessFigures(kFunctions, kServices, kPhases, false),
                                                cache_index, counting);
    }
    Processor &operator*() { return *processor; }
    Processor *operator->() { return processor.get(); }
};

BlockFigures Figures(uint32_t instructions, int32_t function, Category category, uint32_t cycles = 1,
                     const BlockTiming *timing = nullptr) {
    BlockFigures b{};
    b.instructions = instructions;
    b.function = function;
    b.service = -1;
    b.category = category;
    b.cycles = cycles;
    b.timing = timing;
    return b;
}

CoreConfig Core(uint64_t width, uint64_t misses) {
    return CoreConfig{.width = width, .window = 256, .outstanding_misses = misses, .store_buffer = 8};
}

TEST(Processor, ABlockIsAnInstructionACycleBlockingAndItsIssueOnACore) {
    struct Case {
        const char *what;
        bool core;
        bool known;  // a block of the text, else code outside it (12 bytes: three instructions)
        uint64_t clock;
    };
    const Case cases[] = {
        {"blocking, in the text", false, true, 100 + 9},
        {"blocking, outside it", false, false, 100 + 3},
        {"a core, in the text: its cycles", true, true, 100 + 2},
        {"a core, outside it: the width's", true, false, 100 + 1},
    };
    for (const Case &c : cases) {
        Bench p(c.core ? std::optional<CoreConfig>(Core(4, 1)) : std::nullopt, 100);
        const BlockFigures b = Figures(9, 1, kKernels, 2);
        EXPECT_EQ(p->Block(c.known ? &b : nullptr, 12), c.known ? 9u : 3u) << c.what;
        EXPECT_EQ(p->clock(), c.clock) << c.what;
    }
}

TEST(Processor, ItsSpinGrowsInTheRunTimeAndEndsWithAnyOtherBlock) {
    struct Case {
        const char *what;
        std::vector<std::pair<Category, uint32_t>> blocks;
        uint64_t spin;
    };
    const Case cases[] = {
        {"two spins", {{kRuntime, 600}, {kRuntime, 400}}, 1000},
        {"the program's own code", {{kRuntime, 1000}, {kKernels, 5}}, 0},
        {"progress long ago", {{kKernels, 5}, {kRuntime, 2000}}, 2000},
        {"the rest is progress too", {{kRuntime, 7}, {kRest, 1}, {kRuntime, 3}}, 3},
    };
    for (const Case &c : cases) {
        Bench p;
        for (const auto &[category, n] : c.blocks) {
            const BlockFigures b = Figures(n, 0, category);
            p->Block(&b, 4 * n);
        }
        EXPECT_EQ(p->spin(), c.spin) << c.what;
    }
}

TEST(Processor, AWaitMovesTheClockOnlyForwardAndIsNoSpin) {
    Bench p(std::nullopt, 500);
    const BlockFigures spin = Figures(40, 0, kRuntime);
    p->Block(&spin, 160);
    p->WaitUntil(1000000);  // a wait for a process that ended a million cycles on
    EXPECT_EQ(p->clock(), 1000000u);
    EXPECT_EQ(p->spin(), 40u);
    p->WaitUntil(20);  // a resumer behind it
    EXPECT_EQ(p->clock(), 1000000u);
}

TEST(Processor, ItsQuantumRunsFromTheSwitchIn) {
    Bench p(std::nullopt, 100);
    const BlockFigures b = Figures(30, 1, kKernels);
    p->Block(&b, 120);
    p->SwitchIn();
    EXPECT_EQ(p->quantum_used(), 0u);
    p->Block(&b, 120);
    EXPECT_EQ(p->quantum_used(), 30u);
    EXPECT_TRUE(p->QuantumOver(30));
    EXPECT_FALSE(p->QuantumOver(31));
}

TEST(Processor, ABlockingProcessorWaitsForEachAccessInItsFunctionsPhase) {
    Bench p(std::nullopt, 10, true, 3);
    p.memory.script = {50, 7};
    const BlockFigures b = Figures(2, 1, kKernels);
    p->Block(&b, 8);
    p->Access(0x40, 8, false);
    p->Access(0x80, 4, true);
    EXPECT_EQ(p->clock(), 12u + 50 + 7);
    p->ServiceWord(0x100, true);  // the run-time's phase, a word
    EXPECT_EQ(p.memory.log, (std::vector<std::string>{"load 0x40 at 12 phase 2 slot 3 bytes 8",
                                                      "store 0x80 at 62 phase 2 slot 3",
                                                      "store 0x100 at 69 slot 3"}));
}

TEST(Processor, TheEnginesReadOfAnScIsNoAccess) {
    // The block's second read is an sc's (the engine's compare before its write): neither kind of processor
    // asks the memory for it, and the store that follows is one.
    for (const bool core : {false, true}) {
        Bench p(core ? std::optional<CoreConfig>(Core(4, 4)) : std::nullopt);
        BlockFigures b = Figures(4, 0, kRuntime);
        b.sc_reads = 0b10;
        p->Block(&b, 16);
        p->Access(0x40, 4, false);
        p->Access(0x80, 4, false);
        p->Access(0x80, 4, true);
        p->Access(0xc0, 4, false);
        ASSERT_EQ(p.memory.log.size(), 3u) << (core ? "a core" : "blocking");
        EXPECT_EQ(p.memory.log[0].rfind("load 0x40", 0), 0u);
        EXPECT_EQ(p.memory.log[1].rfind("store 0x80", 0), 0u);
        EXPECT_EQ(p.memory.log[2].rfind("load 0xc0", 0), 0u);
    }
}

TEST(Processor, ACoreAsksTheMemoryInTheProtocolsOrder) {
    // Two independent loads (or a load and a store) of 100 cycles each, the first a miss; the core issues the
    // block at cycle 0 and each access at cycle 1.
    struct Case {
        const char *what;
        uint64_t misses;  // the core's miss slots
        bool second_hits, second_stores;
        std::vector<std::string> log;
        uint64_t clock;
    };
    const Case cases[] = {
        {"a free slot: no question", 2, false, false, {"load 0x1000 at 1", "load 0x2000 at 1"}, 1},
        {"every slot taken, a miss: it waits for the first to end", 1, false, false,
         {"load 0x1000 at 1", "hit? 0x2000", "load 0x2000 at 101"}, 101},
        {"every slot taken, a hit: it goes on", 1, true, false, {"load 0x1000 at 1", "hit? 0x2000", "load 0x2000 at 1"},
         1},
        {"a store takes no miss slot", 1, false, true, {"load 0x1000 at 1", "store 0x2000 at 1"}, 1},
    };
    for (const Case &c : cases) {
        Bench p(Core(4, c.misses));
        p.memory.latency = 100;
        if (c.second_hits) {
            p.memory.hits = {0x2000};
            p.memory.script = {100, 0};
        }
        const BlockTiming t =
            DecodeBlockTiming(std::vector<uint32_t>{lw(t1, 0, a0), c.second_stores ? sw(t2, 0, a1) : lw(t2, 0, a1)});
        const BlockFigures b = Figures(2, 0, kKernels, p.core->BlockCycles(t), &t);
        p->Block(&b, 8);
        p->Access(0x1000, 4, false);
        p->Access(0x2000, 4, c.second_stores);
        EXPECT_EQ(p.memory.log, c.log) << c.what;
        EXPECT_EQ(p->clock(), c.clock) << c.what;
    }
}

TEST(Processor, ADrainEndsWhatTheCoreHasInFlight) {
    for (const bool core : {false, true}) {
        Bench p(core ? std::optional<CoreConfig>(Core(4, 4)) : std::nullopt);
        p.memory.latency = 100;
        const BlockTiming t = DecodeBlockTiming(std::vector<uint32_t>{lw(t1, 0, a0)});
        const BlockFigures b = Figures(1, 0, kKernels, 1, &t);
        p->Block(&b, 4);
        p->Access(0x1000, 4, false);
        EXPECT_EQ(p->Quiescent(), !core);
        const uint64_t before = p->clock();
        p->Drain();
        EXPECT_EQ(before, core ? 1u : 101u);
        EXPECT_EQ(p->clock(), 101u) << (core ? "a core" : "blocking");
        EXPECT_TRUE(p->Quiescent());
    }
}

TEST(Processor, ASkipIsTheLoopsBlocksRunThatManyTimes) {
    // A loop of a kernel's block and two of the run-time's, on a blocking processor: skipped 50 times, or run.
    const std::vector<BlockFigures> loop = {Figures(6, 1, kKernels), Figures(3, 0, kRuntime), Figures(2, 0, kRuntime)};
    std::vector<BlockFigures> counted = loop;
    counted[0].loads = 2;
    counted[1].stores = 1;
    Bench skipped(std::nullopt, 40), run(std::nullopt, 40);
    skipped->Skip(50, 11, 11, counted);
    for (int k = 0; k < 50; ++k)
        for (const BlockFigures &b : counted) run->Block(&b, 4 * b.instructions);
    EXPECT_EQ(skipped->clock(), run->clock());
    EXPECT_EQ(skipped->clock(), 40u + 50 * 11);
    EXPECT_EQ(skipped->spin(), run->spin());
    EXPECT_EQ(skipped->spin(), 5u);
    const ProcessFigures &s = skipped->figures(), &r = run->figures();
    for (size_t f = 0; f < kFunctions; ++f) {
        EXPECT_EQ(s.per_function[f].instructions, r.per_function[f].instructions) << f;
        EXPECT_EQ(s.per_function[f].loads, r.per_function[f].loads) << f;
        EXPECT_EQ(s.per_function[f].stores, r.per_function[f].stores) << f;
    }
    EXPECT_EQ(s.counts.instructions[kRuntime], 250u);
    EXPECT_EQ(s.counts.loads, r.counts.loads);
    EXPECT_EQ(s.counts.stores, r.counts.stores);
    // The next access is in the last block's function.
    skipped->Access(0x40, 4, false);
    EXPECT_EQ(skipped.memory.log.at(0), "load 0x40 at 590");
}

TEST(Processor, TheEndStopsTheFiguresNotTime) {
    Bench p(Core(4, 4), 1000);
    p.memory.latency = 100;
    const BlockTiming t = DecodeBlockTiming(std::vector<uint32_t>{lw(t1, 0, a0), addu(t2, t1, t1)});
    const BlockFigures b = Figures(2, 1, kKernels, 1, &t);
    p->Block(&b, 8);
    p->Count([](Counts &c) { ++c.yields; });
    p->StopCounting(nullptr);
    const uint64_t end = p->clock();
    const CoreCounts at_end = p->figures().core;
    EXPECT_EQ(at_end.issue, 1u);
    // After the end: a block and an access take their time, and nothing is counted.
    p->Block(&b, 8);
    p->Access(0x40, 4, false);
    p->Drain();
    p->Count([](Counts &c) { ++c.yields; });
    p->StopCounting(nullptr);  // again: nothing
    p->TakeCounts(nullptr);
    EXPECT_EQ(p->clock(), end + 1 + 100);
    EXPECT_FALSE(p->counting());
    EXPECT_EQ(p->figures().counts.yields, 1u);
    EXPECT_EQ(p->figures().per_function[1].instructions, 2u);
    EXPECT_EQ(p->figures().core.issue, at_end.issue);
    EXPECT_EQ(p->stretch_cycles(), end - 1000);
    // One made after the end never counts, and its stretch runs on with its clock.
    Bench late(std::nullopt, 5000, false);
    late->Block(&b, 8);
    late->Count([](Counts &c) { ++c.yields; });
    EXPECT_EQ(late->figures().counts.Total(), 0u);
    EXPECT_EQ(late->figures().counts.yields, 0u);
    EXPECT_EQ(late->stretch_cycles(), 2u);
}

TEST(Processor, ClearedFiguresStartAgainAtItsClock) {
    Bench p(Core(4, 4), 300);
    const BlockFigures b = Figures(8, 2, kKernels, 2);
    p->Block(&b, 32);
    p->ClearFigures();
    p->Block(&b, 32);
    p->TakeCounts(nullptr);
    EXPECT_EQ(p->figures().stretch_start, 302u);
    EXPECT_EQ(p->stretch_cycles(), 2u);
    EXPECT_EQ(p->figures().per_function[2].instructions, 8u);
    EXPECT_EQ(p->figures().core.issue, 2u);
}

TEST(ProcessorTable, AddingProcessorsMovesNoneAndTheSchedulerReachesEach) {
    FakeMemoryPort memory;
    const std::vector<uint16_t> phase_of(kFunctions, 0);
    ProcessorTable table({&memory, nullptr, &phase_of});
    Processor &first = table.Add(10, nullptr, ProcessFigures(kFunctions, kServices, kPhases, false), 0, true);
    for (int k = 1; k < 300; ++k)
        table.Add(10 * static_cast<uint64_t>(k), nullptr, ProcessFigures(kFunctions, kServices, kPhases, false),
                  k % 64, true);
    EXPECT_EQ(&table[0], &first);
    EXPECT_EQ(table.size(), 300u);
    EXPECT_EQ(table[299].id(), 299);
    EXPECT_EQ(table[299].cache_index(), 299 % 64);
    ProcessorClocks &clocks = table;
    EXPECT_EQ(clocks.clock(42), 420u);
    clocks.WaitUntil(42, 5000);
    EXPECT_EQ(table[42].clock(), 5000u);
    const BlockFigures spin = Figures(9, 0, kRuntime);
    table[42].Block(&spin, 36);
    EXPECT_EQ(clocks.spin(42), 9u);
}

}  // namespace
