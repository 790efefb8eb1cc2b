// zavi-sim: lines whose requests are served one after another. Each request
// for a line holds it for the cycles of its service; a request that finds
// the line held waits until it is free for long enough.
//
// Requests come in the order the processes are simulated, which is not the
// order of their clocks (a process runs up to a quantum ahead of another).
// So each request takes the first stretch of the line's time, from its own
// cycle on, that no request simulated before it holds and that is long
// enough for it, not the time after the last request made: a process
// behind in time finds the gaps the others' requests left. Requests of one
// cycle and one length wait 0, 1, 2, ... lengths whichever order they come
// in; requests of different cycles may swap places within the stretch that
// the simulation order spans (a quantum), and as the quantum shrinks the
// order becomes that of their cycles: first come, first served.
#ifndef SIM_LINE_QUEUE_H
#define SIM_LINE_QUEUE_H

#include <stddef.h>
#include <stdint.h>

#include <unordered_map>
#include <vector>

class LineQueue {
public:
    // A line's stretches that ended this far behind a request are forgotten: a request further behind than
    // that (a quantum of more) finds the line free.
    static constexpr uint64_t kHorizon = uint64_t{1} << 21;

    // The cycles a request for `line` made at cycle `now` waits before it is served; from then the line is
    // held `cycles` cycles (a request of none waits only while the line is held, and holds nothing).
    uint64_t Request(uint32_t line, uint64_t now, uint64_t cycles);
    // The lines with stretches kept, for the model's bound on its host memory.
    size_t lines() const { return busy_.size(); }

private:
    struct Stretch {
        uint64_t start, end;  // held over [start, end)
    };
    void Sweep();
    // By line: its held stretches in their order, apart (touching ones are joined).
    std::unordered_map<uint32_t, std::vector<Stretch>> busy_;
    uint64_t latest_ = 0, requests_ = 0;
};

#endif
