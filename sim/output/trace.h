// zavi-sim: the run as a timeline (--trace FILE), in the Trace Event Format
// that docs/trace.schema.json describes, written by the timeline's writer
// that the host run-time shares (runtime/zavi_timeline.h): one track per
// simulated process, simulated microseconds (cycles / MHz, cut to whole
// picoseconds, so that no two cycles share a time). The machine tells it,
// per process, each block whose function differs from the last one's and
// the clock there; it makes the spans from the function's kind and the
// return address a call was entered with:
// - the phases: "initialization" until the run's first kernel call (in
//   simulated time, or the span a process is in then), "factorization" from
//   there to the process's end (or the end of the reported stretch); the two
//   cover the process's time exactly, and are made at the end from the spans;
// - inside them, each kernel call by name (a kernel entered from outside
//   every kernel, until the block at its return address), consecutive calls
//   of one kernel closer than the resolution merged into one span, whose
//   calls and own cycles a counter of the process shows while it lasts;
// - each wait in zavi_barrier, zavi_lock, zavi_psema or zavi_flag_wait
//   (entering the function until leaving it), and the other run-time calls
//   (cat runtime), each entered from outside the run-time.
// Instants: spawn, wait, the simulation marks and the finish. Flows: from a
// spawn to the new process, from a process's end to the zavi_wait that saw
// it, from each barrier episode's last arrival (its zavi_fetch_op on the
// barrier's count, the last in the episode) to every process it released.
// Counters, with a cache: per process and interval, the misses per level,
// transfers, upgrades and the cycles waited for bandwidth. A track is named
// after the report's number of its process where it took a lock (the program
// numbers its processes in the order they first take one).
//
// The events are kept in memory up to a cap, and written at the end; past
// the cap they are counted (otherData: capped, dropped) and each track
// shows where it was cut (a span "trace capped" to its end).
#ifndef SIM_TRACE_H
#define SIM_TRACE_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "guest/elf_image.h"
#include "zavi_timeline.h"

// What a function is to the timeline.
enum class TraceKind : uint8_t { kOther, kKernel, kBarrier, kLock, kSemaphore, kFlag, kRuntime };
TraceKind TraceKindOf(const Function &f);

// What one interval's counters are, per process (the memory system's counts summed over its phases).
struct TraceCounts {
    uint64_t l1 = 0, l2 = 0, l3 = 0, transfers = 0, upgrades = 0, bandwidth_waits = 0;
};

class SimTrace {
public:
    static constexpr uint64_t kCounterIntervals = 100;  // resolutions per interval of the counters
    static constexpr uint32_t kNoReturn = 0xffffffffu;  // the return address of a span no block ends

    SimTrace(const std::vector<Function> &functions, uint64_t mhz, uint64_t resolution, uint64_t cap);

    // Process p starts at clock (the main one at 0, a spawned one at its parent's clock).
    void Start(int32_t p, uint64_t clock);
    // A block of function f at address starts at clock; ra is the return
    // address register there (a call's, at the function's entry).
    void Block(int32_t p, uint32_t address, int32_t f, uint32_t ra, uint64_t clock);
    // Whether p's block of function f is in another function than its last one (only those can enter or
    // leave a call).
    bool Moved(int32_t p, int32_t f) {
        if (static_cast<size_t>(p) >= last_.size()) last_.resize(static_cast<size_t>(p) + 1, -1);
        int32_t &last = last_[static_cast<size_t>(p)];
        if (last == f) return false;
        last = f;
        return true;
    }
    // Process p ends at clock: its open spans close.
    void End(int32_t p, uint64_t clock);
    // zavi_wait: called at clock; returned at clock with the process that ended (a span zavi_wait, cat
    // runtime, and an instant wait).
    void Joining(int32_t p, uint64_t clock);
    void Joined(int32_t p, int32_t ended, uint64_t clock);
    void Instant(int32_t p, const char *cat, const std::string &name, uint64_t clock, int64_t process = -1);
    // A mark (cat marker) by its name; id: zavi_simulation_mark_id's identifier as the run-time reduces it
    // (zavi_mark_id), or -1.
    void Mark(int32_t p, const char *name, uint64_t clock, int64_t id = -1);
    // p's zavi_fetch_op increments the word at address: within a barrier's wait, its arrival there.
    void Arrival(int32_t p, uint32_t address);
    // With a cache: whether p's counters are due at clock; and the counts since its last sample.
    bool CounterDue(int32_t p, uint64_t clock) const;
    void Counter(int32_t p, uint64_t clock, const TraceCounts &total);  // total: p's counts so far
    // The reported stretch ended: every process's spans close at its clock, nothing more is recorded.
    void Stop(const std::vector<uint64_t> &clocks);
    bool stopped() const { return stopped_; }

    bool capped() const { return dropped_ > 0; }
    uint64_t dropped() const { return dropped_; }
    // The whole file; the processes still open end at their clocks first.
    void Write(FILE *out, const std::vector<uint64_t> &end_clocks);

private:
    enum class Link : uint8_t { kNone, kSpawn, kEnded };  // the flow an instant starts or ends
    struct Event {
        char ph;               // 'X', 'i', 'C'
        zavi_timeline::Category cat;
        uint8_t level;         // a span's depth: the phases 0, the calls from 2 on
        Link link;
        int32_t tid;
        int32_t name;          // index into names_
        uint64_t start, end;   // cycles
        uint64_t cycles = 0, calls = 0;
        int64_t process = -1;  // the instants of spawn and wait; a mark's identifier
        int32_t episode = -1;  // a barrier's wait: its passage of the barrier at address (-1: none seen)
        uint32_t address = 0;
        bool last = false;     // its arrival released the episode
        TraceCounts counts;    // 'C'
    };
    struct Open {
        TraceKind kind;
        int32_t name;
        uint64_t start;
        uint32_t ra;
    };
    struct Track {
        bool started = false, ended = false;
        uint64_t start = 0, end = 0;       // its clock at the start and at its end
        bool kernel_called = false;
        uint64_t first_kernel = 0;         // where its first kernel call began
        std::vector<Open> open;  // the calls entered, outermost first (a kernel, then the run-time's)
        bool pending = false;    // a kernel span not yet kept: the next call of that kernel may extend it
        Event kernel{};
        uint64_t next_counter = 0, counted_from = 0;  // the counters' next sample; the last one's clock
        TraceCounts last{};
        bool cut = false;        // a record of it was left out; the earliest start of those left out
        uint64_t cut_at = 0;
        int32_t number = -1;     // the order of its first lock among the processes'
        bool arrived = false;    // its open barrier wait's arrival, seen: the episode, where, whether the last
        int32_t episode = 0;
        uint32_t address = 0;
        bool releaser = false;
        std::vector<std::pair<uint32_t, int32_t>> passages;  // per barrier's count word, the arrivals there
        size_t barrier_event = SIZE_MAX;  // its last barrier wait kept, in events_
    };

    Track &TrackOf(int32_t p);
    int32_t Name(const std::string &name);
    void Keep(const Event &e);
    void Close(int32_t p, Track &t, uint64_t clock);
    void FlushKernel(int32_t p, Track &t);
    void EndTrack(int32_t p, Track &t, uint64_t clock);
    void AddPhases();
    int64_t Time(uint64_t cycles) const;  // picoseconds
    void MarkLast(const std::pair<int32_t, int32_t> &arrival, uint32_t address);
    zavi_timeline::Trace Timeline(const std::vector<uint64_t> &end_clocks);

    const std::vector<Function> &functions_;
    std::vector<TraceKind> kinds_;
    std::vector<int32_t> function_names_;  // per function, into names_ (-1: not yet)
    uint64_t mhz_, resolution_, cap_;
    std::vector<std::string> names_;
    std::unordered_map<std::string, int32_t> name_index_;  // names_ by name: each found in constant time
    std::vector<Event> events_;
    std::vector<Track> tracks_;
    std::vector<int32_t> last_;  // per process, the function of its last block
    uint64_t dropped_ = 0;
    int32_t numbered_ = 0;       // processes that have taken a lock
    // Per barrier's count word, the latest arrival there (process, episode): the last of its episode once an
    // arrival of the next comes, or at the end.
    std::vector<std::pair<uint32_t, std::pair<int32_t, int32_t>>> latest_;
    bool stopped_ = false;
};

#endif
