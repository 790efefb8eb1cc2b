// zavi-sim: spins fast-forwarded, exactly. While one process runs, no other
// changes memory; so a loop of the running process that stores nothing and
// whose loads read words only it could change does the same thing in every
// iteration but for registers that step by a constant (a spin counter). The
// analysis here proves that of one iteration of a loop, on the process's
// registers at the loop's head, and says how many iterations go exactly as
// this one before a branch goes the other way: the machine may then add
// those iterations' figures at once instead of running them.
//
// What a loop may hold: the integer arithmetic, logic, shifts and compares
// of MIPS32 (not the trapping add and sub), loads of bytes, halves and words
// at addresses that are the same in every iteration, branches and jumps
// within the loop (not the "likely" branches, not calls), no store, no
// system call, no floating point, no hi/lo. A register may change only by a
// constant per iteration (an induction register), or not at all; a branch
// may test an induction register only for equality with another register or
// for its sign (beq, bne, bltz, bgez). Anything else: no plan.
#ifndef SIM_FAST_FORWARD_H
#define SIM_FAST_FORWARD_H

#include <stdint.h>

#include <array>
#include <functional>
#include <optional>
#include <vector>

namespace fast_forward {

// One block of an iteration as the engine ran it: its first word's address
// and its bytes (a branch's delay slot is in the branch's block).
struct Block {
    uint32_t address, size;
};

// A load of the iteration, in the order they run.
struct Load {
    uint32_t address, bytes;
    uint32_t block;  // index into the iteration's blocks
};

struct Plan {
    // Iterations from the head that take the path of this one; the one after
    // them takes another (UINT64_MAX: every one does, the loop has no exit that
    // an induction register decides).
    uint64_t iterations = 0;
    std::array<uint32_t, 32> step{};  // per register, added by each iteration
    std::vector<Load> loads;
};

using Registers = std::array<uint32_t, 32>;
// The word of the text at an address; false where there is none.
using FetchWord = std::function<bool(uint32_t address, uint32_t *word)>;
// The guest's memory: `bytes` (1, 2 or 4) at an address, big-endian, zero-extended; false where a load would fault.
using ReadMemory = std::function<bool(uint32_t address, uint32_t bytes, uint32_t *value)>;

// `blocks` must run from the loop's head back to it (the head is blocks[0]'s address), `registers` are the
// process's at the head. nullopt: the loop is not one that can be fast-forwarded from here (or its path from
// here is not `blocks`).
std::optional<Plan> Analyze(const std::vector<Block> &blocks, const Registers &registers, const FetchWord &fetch,
                            const ReadMemory &read);

// The first t >= 1 at which a branch's outcome on the value base + t * step (modulo 2^32) differs from its
// outcome at t = 0, for the tests "== 0" and "< 0" (signed); UINT64_MAX if it never does. For the tests.
uint64_t FirstChangeOfZero(uint32_t base, uint32_t step);
uint64_t FirstChangeOfSign(uint32_t base, uint32_t step);

}  // namespace fast_forward

#endif
