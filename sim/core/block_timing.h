// zavi-sim: what a core with time needs to know of one block of MIPS32 words,
// decoded once when the block is first figured: how many of its
// instructions fall in each class that has its own throughput, which of
// the integer registers at the block's start (and which of its own earlier
// integer loads) each access's address is computed from, which registers
// the block leaves depending on what, and where it must order memory (sync,
// ll, sc).
//
// The registers are followed through the integer instructions that write
// one (arithmetic, logic, shifts, moves, loads); an instruction that writes
// an integer register from anything else (mfhi, mfc1, rdhwr, a link) leaves
// it depending on nothing a load gave. Floating-point registers are not
// followed: an address is never one.
#ifndef SIM_BLOCK_TIMING_H
#define SIM_BLOCK_TIMING_H

#include <stdint.h>

#include <span>
#include <vector>

// One access of the block, in the order the memory hook sees them (an sc is
// two: the engine's read, then its write).
struct AccessTiming {
    uint32_t regs = 0;    // the integer registers at the block's start its address comes from (bit r: $r)
    uint32_t loads = 0;   // the block's earlier integer loads it comes from (bit k: access k)
    bool store = false;
    bool fence = false;   // ll or sc: memory is ordered before it, and the core waits for it
    bool sync_before = false;  // a sync comes between the previous access (or the block's start) and this one
    bool sc_read = false;      // the engine's read of an sc: no access of the program's
};

// A register the block writes, with what its value at the block's end comes from.
struct RegisterWrite {
    uint8_t reg = 0;
    uint32_t regs = 0, loads = 0;  // as in AccessTiming
};

struct BlockTiming {
    // Instructions other than loads and stores (those count toward the core's width), and among them the
    // floating-point adds and subtracts, multiplies, and divides and square roots.
    uint32_t others = 0, fp_add = 0, fp_multiply = 0, fp_divide = 0;
    std::vector<AccessTiming> accesses;
    std::vector<RegisterWrite> writes;  // the registers whose value comes from anything but itself
    uint32_t written = 0;       // the registers in writes
    uint32_t write_regs = 0;    // the union of writes' regs
    uint32_t write_loads = 0;   // the union of writes' loads
    bool sync_after = false;    // a sync after the last access
};

// Whether the word is a load or a store of the target (the integer and floating-point ones, and the indexed
// ones of COP1X).
bool IsLoadWord(uint32_t word);
bool IsStoreWord(uint32_t word);

// The masks hold the first 32 accesses; a later one is taken to depend on no earlier load.
BlockTiming DecodeBlockTiming(std::span<const uint32_t> words);

#endif
