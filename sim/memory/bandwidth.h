// zavi-sim: a shared resource of bounded bandwidth (the L3's path, the
// memory), served in windows of 100 cycles of the requesters' clocks.
//
// Requests come in the order the processes are simulated, which is not the
// order of their clocks: a process runs up to a quantum ahead of another.
// Each request takes room in the window of its own clock, or the first
// later window with room, so a process behind in time finds the room that
// the others' requests of its time left.
//
// First come: any request may take any room left. Then the process
// simulated first takes the room of the windows it runs through, and those
// of its time that are simulated after it wait, so at a coarse quantum who
// waits depends on the order of simulation. Fair: while other processes
// may still request in a window (their clocks are behind its end) and have
// been requesting lately (or are new, and have not requested yet), a
// request takes at most its share of the room they and it have left; once
// they have passed the window, any room. So the room of a window goes to
// the requests of its time whichever ran first, and a process idle for a
// while (computing in its own caches, spinning) reserves nothing. The machine tells the resource
// where each processor's clock is whenever it switches processes.
#ifndef SIM_BANDWIDTH_H
#define SIM_BANDWIDTH_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "memory/most_processors.h"

class Bandwidth {
public:
    static constexpr uint64_t kWindow = 100;   // cycles
    // The windows kept, a ring: a request finds the room of its window only while no request has come in a
    // window this many later (a horizon of 1 638 400 cycles); past that its window is taken for gone and the
    // request waits for nothing.
    static constexpr size_t kWindows = 1 << 14;
    static constexpr uint64_t kHorizon = kWindows * kWindow;
    // The longest quantum the windows hold for: the clocks of the processes that run apart lie within a
    // quantum and the cycles of one block (its accesses' waits among them) of each other, and half the
    // horizon is left for that block.
    static constexpr uint64_t kMostQuantum = kHorizon / 2;
    // A processor that requested within this many windows before its clock competes for the windows ahead.
    static constexpr uint64_t kActiveWindows = 4;
    static constexpr uint64_t kNever = UINT64_MAX;

    Bandwidth(uint64_t lines, bool fair = false);  // lines per window, at least 1
    // The cycles a request of processor p (0 to kMostProcessors - 1; -1: no one's, for the first-come rule only) at cycle `now`
    // of its clock waits for room.
    uint64_t Request(uint64_t now, int32_t p = -1);
    // Where processor q's clock is, the earliest it can request again; kNever: not before another process makes
    // it runnable (it has ended, waits or is suspended).
    void SetHorizon(int32_t q, uint64_t clock);
    // Processor q was given to a new process, which has requested nothing yet: it is taken to be about to.
    void NewRequester(int32_t q);
    bool fair() const { return fair_; }

private:
    struct Slot {
        uint64_t window = UINT64_MAX;  // which window this slot holds now
        uint64_t used = 0;
    };
    struct Rival {
        uint64_t horizon;
        int32_t q;
    };
    // Whether p may take room in window w of slot s (fair): `rivals` by horizon, the first `left` still behind.
    bool MayTake(const Slot &s, size_t slot, int32_t p, const std::vector<Rival> &rivals, size_t left) const;

    uint64_t lines_;
    bool fair_;
    std::vector<Slot> slots_;
    // Fair only: per slot the lines each processor took; per processor its horizon and its latest request's
    // window.
    std::vector<uint32_t> by_;
    std::vector<uint64_t> horizon_, last_;
    std::vector<Rival> rivals_;  // reused by each request
};

#endif
