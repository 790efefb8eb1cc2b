// zavi-sim: the scheduler of the simulated processes. Each process stands for a processor of its own with a
// clock (cycles); the scheduler keeps their states (runnable, waiting in zavi_wait, suspended, ended), decides
// who runs next, what a wait returns and how far the clocks move at a wait or a resume, and whether the run is
// over, blocked or only spinning. It touches no engine, registers or memory: the machine applies what it
// decides (the registers of a waiter, the switch itself) and tells it each block's cycles.
//
// Waiting and suspended are separate: a suspended waiter whose wait is satisfied gets its result and stays
// suspended; a resumed process whose wait is not satisfied goes on waiting.
#ifndef SIM_SCHEDULER_H
#define SIM_SCHEDULER_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct ProcessState {
    int32_t id = 0;
    uint64_t clock = 0;  // cycles of this process's processor
    bool ended = false;
    bool waiting = false;    // in zavi_wait, its result not yet given
    bool suspended = false;  // by zavi_suspend, not yet resumed
    int32_t resumes = 0;     // resumes given while not suspended, each consumed by a later suspend
    bool waited_for = false;  // ended, and given to a wait already
    uint64_t ended_at = 0;    // its clock when it ended
    uint64_t spin = 0;        // cycles in the run-time since it last executed outside it
    uint64_t quantum_start = 0;  // its clock when it was last switched in: its quantum runs from here

    bool runnable() const { return !ended && !waiting && !suspended; }
};

struct WaitResult {
    int32_t waiter, ended;  // the machine writes `ended` into the waiter's v0
};

class Scheduler {
public:
    // by_clock false (--bare, no clocks): plain turns, the next runnable id after the current one.
    explicit Scheduler(bool by_clock) : by_clock_(by_clock) {}

    // A new runnable process whose clock starts at `clock`; its id: 0, 1, 2, ... in the order added.
    int32_t Add(uint64_t clock);
    ProcessState &operator[](int32_t id) { return processes_[static_cast<size_t>(id)]; }
    const ProcessState &operator[](int32_t id) const { return processes_[static_cast<size_t>(id)]; }
    size_t size() const { return processes_.size(); }

    // zavi_wait by the running process w. True: it returns at once with *ended, the lowest ended process other
    // than w that no wait has been given, and w's clock is at least that process's end. False: w now waits,
    // and EndWaits gives its result once a process ends. Throws SimError unless w is runnable.
    bool Wait(int32_t w, int32_t *ended);
    // zavi_suspend(target) and zavi_resume(target) by process `by`; an unknown or ended target: nothing.
    // Throws SimError for an unknown `by`. A self-suspend leaves `by` not runnable: the machine switches.
    void Suspend(int32_t target, int32_t by);
    void Resume(int32_t target, int32_t by);
    // The process ends now (its end clock is its clock); again, or an unknown id: nothing.
    void End(int32_t id);
    // The waits that can end now, one result per waiter, each ended process given to one wait only (the
    // waiters served in id order, each the lowest ended process not yet given); their clocks have moved on.
    // The machine calls it after an End, before the next pick.
    std::vector<WaitResult> EndWaits();

    // Per block of the running process: it executed outside the run-time, or `cycles` inside it. Called at
    // every block, so kept to a store and an add.
    void Progress(int32_t id) { processes_[static_cast<size_t>(id)].spin = 0; }
    void Spin(int32_t id, uint64_t cycles) { processes_[static_cast<size_t>(id)].spin += cycles; }

    enum class Next { kRun, kAllEnded, kAllBlocked };
    // kRun with *next, the process to run after `current` (which may be itself); kAllEnded when every process
    // has ended (the run is over, status 0); kAllBlocked when none is runnable and some have not ended.
    Next Pick(int32_t current, int32_t *next) const;
    // The picked process goes on the processor: its quantum starts at its clock now. Only a pick starts a
    // quantum (a service or a Linux call does not), so no process runs more than a quantum past the others.
    void SwitchIn(int32_t id) {
        ProcessState &p = processes_[static_cast<size_t>(id)];
        p.quantum_start = p.clock;
    }
    // Whether the process has used its quantum.
    static bool QuantumOver(const ProcessState &p, uint64_t quantum) { return p.clock - p.quantum_start >= quantum; }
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
    std::vector<ProcessState> processes_;
    std::vector<WaitResult> delivered_;  // results of waits that EndWaits has not handed out yet
};

#endif
