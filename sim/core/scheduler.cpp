// zavi-sim: the scheduler's rules: who runs next, what a wait returns, suspend and resume, and when the run is
// over, blocked or livelocked.
#include "core/scheduler.h"

#include <algorithm>

#include "support/error.h"

int32_t Scheduler::Add() {
    ProcessState p;
    p.id = static_cast<int32_t>(processes_.size());
    processes_.push_back(p);
    live_.push_back(p.id);  // the highest id yet: live_ stays in order
    return p.id;
}

ProcessState &Scheduler::Known(int32_t id, const char *what) {
    if (id < 0 || static_cast<size_t>(id) >= processes_.size())
        throw SimError(std::string(what) + " by the unknown process " + std::to_string(id));
    return processes_[static_cast<size_t>(id)];
}

bool Scheduler::Wait(int32_t w, int32_t *ended) {
    ProcessState &self = Known(w, "zavi_wait");
    if (!self.runnable()) throw SimError("zavi_wait by process " + std::to_string(w) + ", which is not running");
    self.waiting = true;
    // The pass over every waiter, not w alone, so that an End whose waits were not yet handed out still goes
    // to the lowest waiter first, as when every wait ended at a switch.
    Deliver();
    const auto mine = std::find_if(delivered_.begin(), delivered_.end(),
                                   [w](const WaitResult &r) { return r.waiter == w; });
    if (mine == delivered_.end()) return false;
    *ended = mine->ended;
    delivered_.erase(mine);
    return true;
}

void Scheduler::Suspend(int32_t target, int32_t by) {
    Known(by, "zavi_suspend");
    if (target < 0 || static_cast<size_t>(target) >= processes_.size()) return;
    ProcessState &t = processes_[static_cast<size_t>(target)];
    if (t.ended) return;
    if (t.resumes > 0)
        --t.resumes;
    else
        t.suspended = true;
}

void Scheduler::Resume(int32_t target, int32_t by) {
    const uint64_t resumer_clock = clocks_.clock(Known(by, "zavi_resume").id);
    if (target < 0 || static_cast<size_t>(target) >= processes_.size()) return;
    ProcessState &t = processes_[static_cast<size_t>(target)];
    if (t.ended) return;
    if (t.suspended) {
        // It could not run before its resumer's processor let it.
        t.suspended = false;
        clocks_.WaitUntil(target, resumer_clock);
    } else {
        ++t.resumes;
    }
}

void Scheduler::End(int32_t id) {
    if (id < 0 || static_cast<size_t>(id) >= processes_.size()) return;
    ProcessState &p = processes_[static_cast<size_t>(id)];
    if (p.ended) return;
    p.ended = true;
    p.waiting = p.suspended = false;
    p.ended_at = clocks_.clock(id);
    live_.erase(std::lower_bound(live_.begin(), live_.end(), id));
    unclaimed_.insert(id);
}

// A waiter is live, so the lowest unclaimed end is never its own.
void Scheduler::Deliver() {
    for (const int32_t id : live_) {
        while (!unclaimed_.empty() && processes_[static_cast<size_t>(*unclaimed_.begin())].waited_for)
            unclaimed_.erase(unclaimed_.begin());  // given already (a test may mark one so)
        if (unclaimed_.empty()) return;
        ProcessState &w = processes_[static_cast<size_t>(id)];
        if (!w.waiting) continue;
        ProcessState &e = processes_[static_cast<size_t>(*unclaimed_.begin())];
        unclaimed_.erase(unclaimed_.begin());
        e.waited_for = true;
        w.waiting = false;
        // Its processor waited until that end.
        clocks_.WaitUntil(w.id, e.ended_at);
        delivered_.push_back({w.id, e.id});
    }
}

std::vector<WaitResult> Scheduler::EndWaits() {
    Deliver();
    std::vector<WaitResult> results;
    results.swap(delivered_);
    return results;
}

Scheduler::Next Scheduler::Pick(int32_t current, int32_t *next) const {
    const auto runnable = [this](int32_t id) { return processes_[static_cast<size_t>(id)].runnable(); };
    int32_t best = -1;
    if (by_clock_) {
        for (const int32_t id : live_)
            if (runnable(id) && (best < 0 || clocks_.clock(id) < clocks_.clock(best))) best = id;
    } else {
        // Turns begin after the current one, and wrap round to the lowest id; an unknown current starts them at 0.
        const int32_t count = static_cast<int32_t>(processes_.size());
        const int32_t from = current >= 0 && current < count ? current : count - 1;
        const auto after = std::upper_bound(live_.begin(), live_.end(), from);
        auto turn = std::find_if(after, live_.end(), runnable);
        if (turn == live_.end()) turn = std::find_if(live_.begin(), after, runnable);
        if (turn != live_.end() && runnable(*turn)) best = *turn;
    }
    if (best >= 0) {
        *next = best;
        return Next::kRun;
    }
    return live_.empty() ? Next::kAllEnded : Next::kAllBlocked;
}

bool Scheduler::Livelocked(uint64_t cycles) const {
    bool any = false;
    for (const int32_t id : live_) {
        const ProcessState &p = processes_[static_cast<size_t>(id)];
        if (!p.runnable()) continue;
        if (clocks_.spin(p.id) < cycles) return false;
        any = true;
    }
    return any;
}

std::string Scheduler::BlockedReport() const {
    std::string who;
    bool none_runnable = true;
    for (const int32_t id : live_) {
        const ProcessState &p = processes_[static_cast<size_t>(id)];
        none_runnable &= !p.runnable();
        if (!p.waiting && !p.suspended) continue;
        who += "; process " + std::to_string(p.id);
        if (p.waiting) who += " waits in zavi_wait";
        if (p.waiting && p.suspended) who += " and";
        if (p.suspended) who += " is suspended";
    }
    if (none_runnable && !who.empty()) who += " (no started process is left to end or to resume another)";
    return who;
}
