// The loop analysis alone, over loops written here: how many iterations go
// as the one recorded (a spin counter, a flag, none), what each register
// steps by and which loads repeat; the loops it must refuse; and the first
// change of a branch on an induction register against stepping it by brute
// force.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "guest/fast_forward.h"
#include "mips_asm.h"

namespace {

using namespace mips;
using fast_forward::Block;

constexpr uint32_t kHead = 0x400100, kFlag = 0x10002000, kGp = 0x10010000;

struct Loop {
    std::map<uint32_t, uint32_t> text;  // by address
    std::map<uint32_t, uint32_t> data;  // words, by address
    std::vector<Block> blocks;
    fast_forward::Registers regs{};

    // Words from kHead on, and the blocks as the engine would cut them: each ends after a branch's delay slot.
    Loop(const std::vector<uint32_t> &code, const std::vector<uint32_t> &block_words) {
        for (size_t k = 0; k < code.size(); ++k) text[kHead + 4 * static_cast<uint32_t>(k)] = code[k];
        uint32_t at = kHead;
        for (const uint32_t n : block_words) {
            blocks.push_back({at, 4 * n});
            at += 4 * n;
        }
        data[kFlag] = 0;
        data[kGp - 32392] = 0xdead;
    }

    std::optional<fast_forward::Plan> Analyze() const {
        return fast_forward::Analyze(
            blocks, regs,
            [this](uint32_t a, uint32_t *w) {
                const auto it = text.find(a);
                if (it == text.end()) return false;
                *w = it->second;
                return true;
            },
            [this](uint32_t a, uint32_t bytes, uint32_t *v) {
                const auto it = data.find(a & ~3u);
                if (it == data.end()) return false;
                const uint32_t shift = 8 * (4 - bytes - (a & 3));
                *v = bytes == 4 ? it->second : (it->second >> shift) & ((1u << (8 * bytes)) - 1);
                return true;
            });
    }
};

// The barrier's spin as the compiler writes it: the flag's word, the exit when it has flipped, the counter
// stepped down in the delay slot, back while it is not zero (a GOT load in that delay slot).
Loop BarrierSpin(uint32_t counter) {
    Loop loop({lw(v1, 0, s0), beq(v1, s1, 60), addiu(v0, v0, -1), bne(v0, zero, -4), lw(t9, -32392, gp)}, {3, 2});
    loop.regs[s0] = kFlag;
    loop.regs[s1] = 1;  // the release value
    loop.regs[v0] = counter;
    loop.regs[gp] = kGp;
    loop.regs[t9] = 0xdead;  // as the previous iteration left it: the machine analyses at the head come again
    return loop;
}

TEST(FastForward, TheBarriersSpinGoesAsRecordedUntilItsCounterReachesZero) {
    const auto plan = BarrierSpin(995).Analyze();
    ASSERT_TRUE(plan);
    // The test of iteration t sees 994 - t: zero at t = 994, the first to leave by the yield.
    EXPECT_EQ(plan->iterations, 994u);
    for (uint32_t r = 0; r < 32; ++r) EXPECT_EQ(plan->step[r], r == v0 ? 0xffffffffu : 0u) << "register " << r;
    ASSERT_EQ(plan->loads.size(), 2u);
    EXPECT_EQ(plan->loads[0].address, kFlag);
    EXPECT_EQ(plan->loads[0].block, 0u);
    EXPECT_EQ(plan->loads[1].address, kGp - 32392);
    EXPECT_EQ(plan->loads[1].block, 1u);
    EXPECT_EQ(plan->loads[1].bytes, 4u);
}

TEST(FastForward, AFlagThatHasFlippedOrACounterAtItsLastStepLeavesAtOnce) {
    Loop stale = BarrierSpin(995);
    stale.regs[t9] = 0;  // a value this iteration does not give back: no plan
    EXPECT_FALSE(stale.Analyze());
    Loop flipped = BarrierSpin(995);
    flipped.data[kFlag] = 1;  // the exit is taken now: not the recorded path
    EXPECT_FALSE(flipped.Analyze());
    const auto last = BarrierSpin(1).Analyze();  // this iteration's test sees 0: it leaves
    EXPECT_FALSE(last);
    const auto two = BarrierSpin(2).Analyze();
    ASSERT_TRUE(two);
    EXPECT_EQ(two->iterations, 1u);
}

TEST(FastForward, ALoopWithNoInductionRegisterGoesAsRecordedForever) {
    // while (*flag == 0) {} with a byte load
    Loop loop({lbu(v1, 3, s0), beq(v1, zero, -2), nop}, {3});
    loop.regs[s0] = kFlag;
    const auto plan = loop.Analyze();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->iterations, UINT64_MAX);
    EXPECT_EQ(plan->loads.at(0).bytes, 1u);
}

TEST(FastForward, ACounterTestedForItsSignAndOneCopiedStepAlongside) {
    // t0 = v0 << 2 each iteration (a multiple of the counter), the counter down by 3, back while it is >= 0.
    Loop loop({sll(t0, v0, 2), addiu(v0, v0, -3), or_(t1, t0, zero), bgez(v0, -4), nop}, {5});
    loop.regs[v0] = 10;
    loop.regs[t0] = 40 + 12;  // as the previous iteration left it: (10 + 3) << 2
    loop.regs[t1] = 52;
    const auto plan = loop.Analyze();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->iterations, 3u);  // tests 7, 4, 1, then -2
    EXPECT_EQ(plan->step[v0], static_cast<uint32_t>(-3));
    EXPECT_EQ(plan->step[t0], static_cast<uint32_t>(-12));
    EXPECT_EQ(plan->step[t1], static_cast<uint32_t>(-12));
}

TEST(FastForward, LoopsThatAreNotSpinsAreRefused) {
    struct Case {
        std::string what;
        std::vector<uint32_t> code, blocks;
    };
    const std::vector<Case> cases = {
        {"a store", {lw(v1, 0, s0), sw(v1, 4, s0), beq(v1, zero, -3), nop}, {4}},
        {"a call", {jal(0x400200), nop, beq(v1, zero, -3), nop}, {2, 2}},
        {"a system call", {kSyscall, beq(v1, zero, -2), nop}, {3}},
        {"floating point", {add_d(0, 2, 4), beq(v1, zero, -2), nop}, {3}},
        {"a load whose address steps", {lw(v1, 0, s0), addiu(s0, s0, 4), bne(v1, zero, -3), nop}, {4}},
        {"a register that doubles", {addu(t0, t0, t0), bne(t0, zero, -2), nop}, {3}},
        {"a test of a compare of the counter", {addiu(v0, v0, -1), slt(t0, v0, zero), beq(t0, zero, -3), nop}, {4}},
        {"blez on the counter", {addiu(v0, v0, -1), blez(v0, 2), nop, beq(zero, zero, -4), nop}, {3, 2}},
        {"a return", {jr(ra), nop}, {2}},
        {"blocks that are not the path", {lw(v1, 0, s0), beq(v1, zero, -2), nop, nop}, {3, 1}},
        {"a branch whose delay slot is in the next block", {nop, beq(v1, zero, -3), nop}, {2, 1}},
        {"an unaligned load", {lw(v1, 2, s0), beq(v1, zero, -2), nop}, {3}},
        {"a load from nowhere", {lw(v1, 0, a0), beq(v1, zero, -2), nop}, {3}},
    };
    for (const Case &c : cases) {
        Loop loop(c.code, c.blocks);
        loop.regs[s0] = kFlag;
        loop.regs[t0] = 3;
        loop.regs[v0] = 100;
        loop.regs[ra] = 0x400000;
        loop.regs[a0] = 0x30000000;
        EXPECT_FALSE(loop.Analyze()) << c.what;
    }
}

TEST(FastForward, TheFirstChangeOfATestIsWhereSteppingTheValueFindsIt) {
    const std::vector<uint32_t> bases = {0, 1, 2, 5, 6, 0x7ffffff0, 0x7ffffffe, 0x80000000, 0x80000003,
                                         0xfffffff0, 0xfffffffd, 0xffffffff};
    const std::vector<int32_t> steps = {1, -1, 2, -2, 3, -3, 8, -8, 0x40000000, -0x40000000};
    constexpr uint64_t kLook = 64;  // brute force this far; beyond it only "not within"
    for (const uint32_t base : bases)
        for (const int32_t s : steps) {
            const auto step = static_cast<uint32_t>(s);
            auto value = [&](uint64_t t) { return base + static_cast<uint32_t>(t) * step; };
            uint64_t zero = UINT64_MAX, sign = UINT64_MAX;
            for (uint64_t t = 1; t <= kLook; ++t) {
                if (zero == UINT64_MAX && (value(t) == 0) != (base == 0)) zero = t;
                if (sign == UINT64_MAX && (static_cast<int32_t>(value(t)) < 0) != (static_cast<int32_t>(base) < 0))
                    sign = t;
            }
            const uint64_t got_zero = fast_forward::FirstChangeOfZero(base, step);
            const uint64_t got_sign = fast_forward::FirstChangeOfSign(base, step);
            const std::string row = "base " + std::to_string(base) + " step " + std::to_string(s);
            if (zero != UINT64_MAX) EXPECT_EQ(got_zero, zero) << row;
            else EXPECT_GT(got_zero, kLook) << row;
            if (sign != UINT64_MAX) EXPECT_EQ(got_sign, sign) << row;
            else EXPECT_GT(got_sign, kLook) << row;
            // Where it changes beyond the brute force's reach, it does change there.
            if (got_zero != UINT64_MAX && got_zero > kLook) {
                EXPECT_EQ(value(got_zero), 0u) << row;
            }
            if (got_sign != UINT64_MAX && got_sign > kLook) {
                EXPECT_NE(static_cast<int32_t>(value(got_sign)) < 0, static_cast<int32_t>(base) < 0) << row;
                EXPECT_EQ(static_cast<int32_t>(value(got_sign - 1)) < 0, static_cast<int32_t>(base) < 0) << row;
            }
        }
    EXPECT_EQ(fast_forward::FirstChangeOfZero(1, 2), UINT64_MAX);  // odd never reaches 0 by even steps
    EXPECT_EQ(fast_forward::FirstChangeOfSign(7, 0), UINT64_MAX);
}

}  // namespace
