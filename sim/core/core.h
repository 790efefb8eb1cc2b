// zavi-sim: a core with time, per simulated processor: instead of one
// instruction a cycle and a wait for every access, a block's instructions
// issue `width` a cycle (floating-point adds, multiplies and divides no
// faster than their own units allow), a load that misses goes on while
// younger instructions issue, until the out-of-order window past it is
// full or its value is needed for an address, with a bounded number of
// misses in flight, and stores go through a store buffer: each asks the
// memory system when it issues, so that store misses overlap as their
// lines are fetched ahead, and they leave the buffer in order.
//
// Its processor drives it: at each block's start (BeginBlock), at each
// access (Access, which asks the memory through its port in the order the
// protocol below says), and at each point that orders memory (Drain). The
// core holds no clock of its own: every call takes the processor's clock
// and gives it back moved on. Deterministic, and it reaches the memory
// through a MemoryPort alone, so that it is tested alone.
#ifndef SIM_CORE_H
#define SIM_CORE_H

#include <stdint.h>

#include <array>
#include <string>
#include <vector>

#include "core/block_timing.h"
#include "core/memory_port.h"

struct CoreConfig {
    // The bounds of each key, on a machine file's reading.
    static constexpr uint64_t kMostWidth = 64;
    static constexpr uint64_t kMostUnitCycles = 1000;  // cycles of one floating-point instruction
    static constexpr uint64_t kMostWindow = 65536;
    static constexpr uint64_t kMostMisses = 256;
    static constexpr uint64_t kMostStores = 4096;

    uint64_t width = 1;  // instructions other than loads and stores issued per cycle
    // 0: a block takes whole cycles, at least one, each class's rounded up. Else the least a block takes, in
    // thousandths of a cycle, and every block's time is counted in thousandths and carried from one block to
    // the next: the image's loop of one element then costs its work, as a core that runs several of its
    // iterations a cycle (or one vector instruction for several of them) spends.
    uint64_t block_millicycles = 0;
    // Thousandths of a cycle that each floating-point add or subtract, multiply, and divide or square root
    // takes of its class's units (the reciprocal of their throughput); 0: only the width bounds them.
    uint64_t fp_add_millicycles = 0, fp_multiply_millicycles = 0, fp_divide_millicycles = 0;
    uint64_t window = 0;              // instructions issued past a missing load before the core waits for it
    uint64_t outstanding_misses = 1;  // loads missing at once; one more waits for the first of them to end
    uint64_t store_buffer = 0;        // stores in flight, which leave in order; 0: each waits until it is done
    // A store leaves the buffer (and writes its line) only once every load before it has its data, and
    // one whose line left the L1 since it issued fetches it again then, the stores behind it waiting: the
    // cost of a store whose line a later access of its set pushed out while it waited (with a buffer).
    bool refetch_stores = false;
    // Misses in flight into one L1 set (its fill buffers for the set); one more waits for the first of them
    // to end. 0: no bound of its own.
    uint64_t set_misses = 0;

    // The cycles a block of these instructions takes to issue: at least one (a taken branch ends a fetch),
    // its other instructions at the width, each floating-point class at its units' rate.
    // In the unit of a block's time: whole cycles, or thousandths with block_millicycles (Fractional).
    uint32_t BlockCycles(const BlockTiming &t) const;
    uint32_t BlockCycles(uint32_t instructions) const;  // a block of no known words: all of them others
    bool Fractional() const { return block_millicycles != 0; }
    std::string Text() const;  // for the report
};

// Where a core's cycles went: its blocks' issue, and what it waited for beyond it.
struct CoreCounts {
    uint64_t issue = 0;
    uint64_t window = 0;   // a missing load the window could not pass
    uint64_t slots = 0;    // a load that would miss, every miss slot taken
    uint64_t address = 0;  // an address made from a missing load's value
    uint64_t stores = 0;   // a full store buffer, or a store that waits for itself (no buffer)
    uint64_t fences = 0;   // sync, ll and sc (and their own time), services, Linux calls, the end
    uint64_t refetches = 0;  // stores that fetched their line again as they left the buffer
    uint64_t set = 0;        // misses that waited for one into their L1 set to end (set_misses)
};

class Core {
public:
    // The core of the memory system's processor `slot`, reaching it through `memory`, which must outlive it.
    Core(const CoreConfig &config, MemoryPort &memory, int32_t slot);

    const CoreConfig &config() const { return config_; }
    // `cycles` from now in the unit of a block's time: with block_millicycles, thousandths less the carry.
    uint64_t TimeRoom(uint64_t cycles) const { return config_.Fractional() ? cycles * 1000 - carry_ : cycles; }

    // A block of `instructions` that takes `cycles` starts at `now` (timing: its decoded words, or nullptr for
    // none known): the previous block's registers are settled, the core waits for a missing load that the
    // window cannot pass, and the block issues. Returns the clock after its issue.
    uint64_t BeginBlock(uint64_t now, const BlockTiming *timing, uint32_t instructions, uint32_t cycles);

    // Access k of the current block (its index among the block's accesses, an sc's read among them), counted
    // in `phase`, at `now`. The protocol, in this order: the core finds the cycle the access issues (it waits
    // for its address, for whatever a fence drains, and for a store buffer entry); a load that would miss
    // while every miss slot is taken (the memory asked whether it is the common hit) waits for the first miss
    // in flight to end; the memory answers when the data is there; and the core takes the answer: a fence
    // (ll, sc) or a store without a buffer is waited for, a store goes into the buffer, a load that took
    // more than a hit's cycles is a miss in flight. Returns the clock after it.
    uint64_t Access(size_t phase, uint64_t now, uint32_t k, uint32_t address, uint32_t bytes, bool store);

    // Everything in flight ends before the core goes on (a sync, a service, a system call, the process's
    // end). Returns the clock after.
    uint64_t Drain(uint64_t now);
    // Whether nothing is in flight past `now`: then a block's time is its cycles alone, and loads that hit
    // change nothing.
    bool Quiescent(uint64_t now) const;
    // `instructions` issued in `time` (in the unit of a block's) with nothing in flight from `now` (a
    // fast-forwarded loop's iterations, which end with the block the current one is). Returns the clock after.
    uint64_t Skip(uint64_t now, uint64_t instructions, uint64_t time) {
        issued_ += instructions;
        block_start_ += instructions;
        const uint64_t cycles = Whole(time);
        counts_.issue += cycles;
        return now + cycles;
    }

    const CoreCounts &counts() const { return counts_; }
    void ClearCounts() { counts_ = {}; }

    // For the tests: the instructions issued and the misses and stores in flight.
    uint64_t issued() const { return issued_; }
    size_t misses_in_flight(uint64_t now) const;
    size_t stores_in_flight(uint64_t now) const;

private:
    // The steps of Access.
    uint64_t Issue(uint64_t now, uint32_t k, bool store);  // the cycle it issues, at or after `now`
    bool MissSlotFree(uint64_t now);                       // whether a load's miss could issue then
    uint64_t WaitForMissSlot(uint64_t now);                // the cycle the first miss in flight ends
    // The access issued at `issue` has its data at `done` (a store: its line is written then; it leaves the
    // buffer once every store before it has too). Returns the clock after it.
    uint64_t Complete(uint32_t k, bool store, uint64_t issue, uint64_t done);
    // Whether the current block's access k orders memory and must be waited for (ll, sc): the core then takes
    // the answer as a blocking processor does.
    bool Fence(uint32_t k) const { return timing_ && k < timing_->accesses.size() && timing_->accesses[k].fence; }
    void SettleRegisters();
    // A block's time in whole cycles: with block_millicycles the thousandths carried over from the blocks
    // before are added, and what is left of a cycle is carried on.
    uint64_t Whole(uint64_t time) {
        if (!config_.Fractional()) return time;
        carry_ += time;
        const uint64_t cycles = carry_ / 1000;
        carry_ %= 1000;
        return cycles;
    }
    uint64_t carry_ = 0;  // thousandths of a cycle not yet spent
    uint64_t AddressReady(const AccessTiming &a) const;
    // The stores that leave the buffer by `now` go, in order.
    void LeaveBuffer(uint64_t now);
    // When the oldest store leaves the buffer: with refetch_stores, once the core's time `by` has come to that
    // cycle, its line is looked for (once), and fetched again if it was lost, which it then waits for.
    uint64_t OldestLeave(uint64_t by);
    void PopOldest() {
        store_head_ = (store_head_ + 1) % stores_.size();
        --store_count_;
    }

    struct Miss {
        uint64_t issued;  // the instruction count at its block's start
        uint64_t done;
    };
    CoreConfig config_;
    MemoryPort &memory_;
    int32_t slot_;
    uint64_t hit_cycles_;  // the memory's L1's: an access no slower is a hit, whose latency the pipeline hides
    CoreCounts counts_;
    uint64_t issued_ = 0;       // instructions issued, the current block's included
    uint64_t block_start_ = 0;  // those before the current block
    const BlockTiming *timing_ = nullptr;  // the current block's, or none
    // Misses in flight in the order they issued, ended ones among them until they are dropped.
    std::vector<Miss> misses_;
    size_t miss_head_ = 0;  // the ones before it have ended
    // The store buffer: when each entry leaves it, in order (a store leaves after the ones before it, so these
    // never decrease); last_store_ the latest.
    std::vector<uint64_t> stores_;
    size_t store_head_ = 0, store_count_ = 0;
    uint64_t last_store_ = 0;
    // With refetch_stores: each entry's access (to write its line as it leaves), and the latest end of a load
    // miss so far (a store leaves after the loads before it).
    struct PendingStore {
        uint32_t address = 0, bytes = 0;
        size_t phase = 0;
        bool checked = false;  // whether its line was looked for as it would leave
    };
    std::vector<PendingStore> store_access_;
    uint64_t last_miss_ = 0;
    uint64_t floor_ = 0;
    // With set_misses: the ends of the latest misses into each L1 set, set_misses a set.
    std::vector<uint64_t> set_done_;
    // The cycle an access at `issue` that would miss into the set of `address` may go, and its end recorded.
    uint64_t WaitForSet(uint64_t issue, uint32_t address);
    void RecordSetMiss(uint32_t address, uint64_t done);  // no store still in the buffer leaves before it (a store ahead fetched its line again)
    // The integer registers whose value a missing load gives at ready[r] (bit r of pending_), and the current
    // block's missing integer loads' ends (bit k of loaded_).
    std::array<uint64_t, 32> ready_{};
    uint32_t pending_ = 0;
    std::array<uint64_t, 32> load_done_{};
    uint32_t loaded_ = 0;
};

#endif
