// zavi-sim: the scheduler of the simulated processes. Each process runs on a simulated processor of its own
// with a clock (cycles); the scheduler keeps the processes' states (runnable, waiting in zavi_wait, suspended,
// ended) and decides who runs next, what a wait returns, and whether the run is over, blocked or only
// spinning. The clocks are the processors': it reads them, and moves one only by asking its processor to wait
// until a time (a waiter until the end it waited for, a resumed process until its resumer's clock). It
// touches no engine, registers or memory: the machine applies what it decides (the registers of a waiter,
// the switch itself).
//
// Waiting and suspended are separate: a suspended waiter whose wait is satisfied gets its result and stays
// suspended; a resumed process whose wait is not satisfied goes on waiting.
//
// Every decision costs in proportion to the processes alive, not to those ever started: the live ones are kept
// by id, and the ended ones no wait has been given yet by id too, so a run that starts 10^5 processes one after
// another picks and waits as fast as one that starts two.
#ifndef SIM_SCHEDULER_H
#define SIM_SCHEDULER_H

#include <stddef.h>
#include <stdint.h>

#include <set>
#include <string>
#include <vector>

struct ProcessState {
    int32_t id = 0;
    bool ended = false;
    bool waiting = false;    // in zavi_wait, its result not yet given
    bool suspended = false;  // by zavi_suspend, not yet resumed
    int32_t resumes = 0;     // resumes given while not suspended, each consumed by a later suspend
    bool waited_for = false;  // ended, and given to a wait already
    uint64_t ended_at = 0;    // its processor's clock when it ended

    bool runnable() const { return !ended && !waiting && !suspended; }
};

// The processors' time as the scheduler sees it, by process id: what it reads, and the one act it asks.
class ProcessorClocks {
public:
    virtual uint64_t clock(int32_t id) const = 0;
    virtual uint64_t spin(int32_t id) const = 0;  // cycles in the run-time since it last executed outside it
    virtual void WaitUntil(int32_t id, uint64_t clock) = 0;  // its clock is at least `clock` from now on

protected:
    ~ProcessorClocks() = default;
};

struct WaitResult {
    int32_t waiter, ended;  // the machine writes `ended` into the waiter's v0
};

class Scheduler {
public:
    // by_clock false (--bare, no clocks): plain turns, the next runnable id after the current one. The clocks
    // must outlive the scheduler and have a processor for every process added.
    Scheduler(bool by_clock, ProcessorClocks &clocks) : by_clock_(by_clock), clocks_(clocks) {}

    // A new runnable process; its id: 0, 1, 2, ... in the order added.
    int32_t Add();
    ProcessState &operator[](int32_t id) { return processes_[static_cast<size_t>(id)]; }
    const ProcessState &operator[](int32_t id) const { return processes_[static_cast<size_t>(id)]; }
    size_t size() const { return processes_.size(); }
    const std::vector<int32_t> &live() const { return live_; }  // the processes not ended, by id

    // zavi_wait by the running process w. True: it returns at once with *ended, the lowest ended process other
    // than w that no wait has been given, and w's processor has waited until that process's end. False: w now waits,
    // and EndWaits gives its result once a process ends. Throws SimError unless w is runnable.
    bool Wait(int32_t w, int32_t *ended);
    // zavi_suspend(target) and zavi_resume(target) by process `by`; an unknown or ended target: nothing.
    // Throws SimError for an unknown `by`. A self-suspend leaves `by` not runnable: the machine switches.
    void Suspend(int32_t target, int32_t by);
    void Resume(int32_t target, int32_t by);
    // The process ends now (its end is its processor's clock); again, or an unknown id: nothing.
    void End(int32_t id);
    // The waits that can end now, one result per waiter, each ended process given to one wait only (the
    // waiters served in id order, each the lowest ended process not yet given); their processors have waited.
    // The machine calls it after an End, before the next pick.
    std::vector<WaitResult> EndWaits();

    enum class Next { kRun, kAllEnded, kAllBlocked };
    // kRun with *next, the process to run after `current` (which may be itself); kAllEnded when every process
    // has ended (the run is over, status 0); kAllBlocked when none is runnable and some have not ended.
    Next Pick(int32_t current, int32_t *next) const;
    // At least one process is runnable and every runnable one has spun `cycles` or more since its last progress.
    bool Livelocked(uint64_t cycles) const;
    // Who waits and who is suspended, each part starting "; ", and when no process is runnable a closing
    // " (no started process is left to end or to resume another)"; empty when none waits or is suspended.
    std::string BlockedReport() const;

private:
    // Gives the waiters in id order the ended processes not yet given, appending to delivered_.
    void Deliver();
    ProcessState &Known(int32_t id, const char *what);  // throws SimError ("WHAT by the unknown process ID")

    bool by_clock_;
    ProcessorClocks &clocks_;
    std::vector<ProcessState> processes_;  // every process ever added, by id
    std::vector<int32_t> live_;            // those not ended, by id
    std::set<int32_t> unclaimed_;          // those ended that no wait has been given yet
    std::vector<WaitResult> delivered_;    // results of waits that EndWaits has not handed out yet
};

#endif
