// The scheduler alone: the pick by clock and by turns, what zavi_wait returns and how far it moves a clock,
// suspend and resume apart from waiting, the end of a run (all ended, all blocked) and the livelock rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/error.h"
#include "core/scheduler.h"

namespace {

// A process's state for a table row; set on the scheduler through its own calls where it has them.
enum class As { kRunnable, kWaiting, kSuspended, kWaitingSuspended, kEnded };

// Processes 0, 1, ... with these clocks, each put in its state by the calls the machine would make (a
// process waits on an empty table of ended ones; process 0 does the suspending).
Scheduler Make(bool by_clock, const std::vector<uint64_t> &clocks, const std::vector<As> &states) {
    Scheduler s(by_clock);
    for (uint64_t c : clocks) s.Add(c);
    int32_t ended = -1;
    for (size_t k = 0; k < states.size(); ++k) {
        const int32_t id = static_cast<int32_t>(k);
        if (states[k] == As::kWaiting || states[k] == As::kWaitingSuspended) {
            EXPECT_FALSE(s.Wait(id, &ended));
        }
        if (states[k] == As::kSuspended || states[k] == As::kWaitingSuspended) s.Suspend(id, 0);
    }
    // Ends last, each as if an earlier wait had been given it, so that the waits above go on waiting.
    for (size_t k = 0; k < states.size(); ++k) {
        if (states[k] != As::kEnded) continue;
        s.End(static_cast<int32_t>(k));
        s[static_cast<int32_t>(k)].waited_for = true;
    }
    return s;
}

struct Picked {
    Scheduler::Next next;
    int32_t id;
};

Picked PickOf(const Scheduler &s, int32_t current) {
    int32_t id = -1;
    const Scheduler::Next next = s.Pick(current, &id);
    return {next, id};
}

TEST(Scheduler, AddNumbersTheProcessesInOrderRunnableAtTheirClock) {
    Scheduler s(true);
    EXPECT_EQ(s.Add(0), 0);
    EXPECT_EQ(s.Add(700), 1);
    EXPECT_EQ(s.Add(5), 2);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[1].id, 1);
    EXPECT_EQ(s[1].clock, 700u);
    EXPECT_TRUE(s[2].runnable());
}

TEST(Scheduler, PicksTheRunnableProcessFurthestBehindTheLowestIdAmongEquals) {
    using A = As;
    struct Row {
        std::vector<uint64_t> clocks;
        std::vector<As> states;
        int32_t current, expected;
    };
    const Row rows[] = {
        {{30, 10, 20}, {A::kRunnable, A::kRunnable, A::kRunnable}, 0, 1},
        {{30, 10, 20}, {A::kRunnable, A::kRunnable, A::kRunnable}, 1, 1},  // the current one if it is behind
        {{10, 5, 5}, {A::kRunnable, A::kRunnable, A::kRunnable}, 2, 1},    // equals: the lowest id
        {{7, 7, 7}, {A::kRunnable, A::kRunnable, A::kRunnable}, 2, 0},
        {{30, 10, 20}, {A::kRunnable, A::kWaiting, A::kRunnable}, 0, 2},
        {{30, 10, 20}, {A::kRunnable, A::kSuspended, A::kRunnable}, 0, 2},
        {{30, 10, 20}, {A::kRunnable, A::kEnded, A::kRunnable}, 0, 2},
        {{30, 10, 20}, {A::kRunnable, A::kWaitingSuspended, A::kEnded}, 1, 0},
    };
    for (const Row &r : rows) {
        const Scheduler s = Make(true, r.clocks, r.states);
        const Picked p = PickOf(s, r.current);
        EXPECT_EQ(p.next, Scheduler::Next::kRun) << "current " << r.current << ", expected " << r.expected;
        EXPECT_EQ(p.id, r.expected) << "current " << r.current;
    }
}

TEST(Scheduler, WithoutClocksTakesPlainTurnsAfterTheCurrentOne) {
    using A = As;
    struct Row {
        std::vector<As> states;
        int32_t current, expected;
    };
    const Row rows[] = {
        {{A::kRunnable, A::kRunnable, A::kRunnable}, 0, 1},
        {{A::kRunnable, A::kRunnable, A::kRunnable}, 2, 0},  // cyclically
        {{A::kRunnable, A::kWaiting, A::kRunnable}, 0, 2},
        {{A::kRunnable, A::kSuspended, A::kEnded}, 1, 0},
        {{A::kWaiting, A::kRunnable, A::kEnded}, 1, 1},  // the current one, when it alone can run
        {{A::kRunnable, A::kRunnable, A::kRunnable}, -1, 0},
    };
    for (const Row &r : rows) {
        // Clocks that the clock rule would pick otherwise: turns ignore them.
        const Scheduler s = Make(false, {0, 900, 5}, r.states);
        const Picked p = PickOf(s, r.current);
        EXPECT_EQ(p.next, Scheduler::Next::kRun) << "current " << r.current;
        EXPECT_EQ(p.id, r.expected) << "current " << r.current;
    }
}

TEST(Scheduler, AWaitForAnAlreadyEndedProcessReturnsAtOnceAtTheLaterClock) {
    struct Row {
        uint64_t waiter_clock, end_clock, expected_clock;
    };
    const Row rows[] = {{100, 500, 500}, {900, 500, 900}, {500, 500, 500}};
    for (const Row &r : rows) {
        Scheduler s(true);
        s.Add(r.waiter_clock);
        s.Add(r.end_clock);
        s.End(1);
        EXPECT_EQ(s[1].ended_at, r.end_clock);
        int32_t ended = -1;
        ASSERT_TRUE(s.Wait(0, &ended)) << r.waiter_clock;
        EXPECT_EQ(ended, 1);
        EXPECT_EQ(s[0].clock, r.expected_clock) << r.waiter_clock;
        EXPECT_TRUE(s[0].runnable());
        EXPECT_TRUE(s[1].waited_for);
        EXPECT_TRUE(s.EndWaits().empty());  // given once, not again
    }
}

TEST(Scheduler, AWaitBeforeAnyEndIsGivenTheEndByEndWaits) {
    Scheduler s(true);
    s.Add(100);
    s.Add(100);
    int32_t ended = -1;
    ASSERT_FALSE(s.Wait(0, &ended));
    EXPECT_TRUE(s[0].waiting);
    EXPECT_FALSE(s[0].runnable());
    EXPECT_TRUE(s.EndWaits().empty());
    s[1].clock = 4000;
    s.End(1);
    const std::vector<WaitResult> results = s.EndWaits();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].waiter, 0);
    EXPECT_EQ(results[0].ended, 1);
    EXPECT_EQ(s[0].clock, 4000u);
    EXPECT_TRUE(s[0].runnable());
    EXPECT_TRUE(s.EndWaits().empty());
}

TEST(Scheduler, WaitersAreGivenTheEndedProcessesInIdOrderEachOnce) {
    // Waiters 0 and 1; processes 2 and 3 end in `order`, with EndWaits after each end or after both.
    struct Row {
        std::vector<int32_t> order;
        bool each;
        int32_t got_by_0, got_by_1;
    };
    const Row rows[] = {
        {{2, 3}, false, 2, 3},
        {{3, 2}, false, 2, 3},  // both ended: the lowest waiter gets the lowest
        {{3, 2}, true, 3, 2},   // one at a time: the lowest waiter gets the first
        {{2, 3}, true, 2, 3},
    };
    for (const Row &r : rows) {
        Scheduler s(true);
        for (int k = 0; k < 4; ++k) s.Add(10);
        int32_t ended = -1;
        ASSERT_FALSE(s.Wait(0, &ended));
        ASSERT_FALSE(s.Wait(1, &ended));
        std::vector<WaitResult> all;
        for (int32_t id : r.order) {
            s[id].clock = 100 * static_cast<uint64_t>(id);
            s.End(id);
            if (r.each)
                for (const WaitResult &w : s.EndWaits()) all.push_back(w);
        }
        for (const WaitResult &w : s.EndWaits()) all.push_back(w);
        ASSERT_EQ(all.size(), 2u) << r.order[0] << (r.each ? " each" : " both");
        int32_t got[2] = {-1, -1};
        for (const WaitResult &w : all) got[w.waiter] = w.ended;
        EXPECT_EQ(got[0], r.got_by_0) << r.order[0] << (r.each ? " each" : " both");
        EXPECT_EQ(got[1], r.got_by_1) << r.order[0] << (r.each ? " each" : " both");
        EXPECT_EQ(s[0].clock, 100 * static_cast<uint64_t>(got[0]));
        EXPECT_EQ(s[1].clock, 100 * static_cast<uint64_t>(got[1]));
        // No end is left for a third wait.
        s.Add(10);
        EXPECT_FALSE(s.Wait(4, &ended));
        EXPECT_TRUE(s.EndWaits().empty());
    }
}

TEST(Scheduler, AnEndedProcessGoesToOneWaitOnlyTheLowestEndedFirst) {
    Scheduler s(true);
    for (int k = 0; k < 4; ++k) s.Add(0);
    s.End(3);
    s.End(2);
    int32_t ended = -1;
    ASSERT_TRUE(s.Wait(0, &ended));
    EXPECT_EQ(ended, 2);
    ASSERT_TRUE(s.Wait(1, &ended));
    EXPECT_EQ(ended, 3);
    EXPECT_FALSE(s.Wait(0, &ended));  // both given: a second wait waits
    EXPECT_TRUE(s.EndWaits().empty());
}

TEST(Scheduler, AWaitLeftBehindByAnEndGoesToTheLowestWaiterFirst) {
    // An End whose waits were not handed out before the next Wait: the earlier, lower waiter keeps its turn.
    Scheduler s(true);
    for (int k = 0; k < 3; ++k) s.Add(0);
    int32_t ended = -1;
    ASSERT_FALSE(s.Wait(0, &ended));
    s.End(2);
    EXPECT_FALSE(s.Wait(1, &ended));
    const std::vector<WaitResult> results = s.EndWaits();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].waiter, 0);
    EXPECT_EQ(results[0].ended, 2);
    EXPECT_TRUE(s[1].waiting);
}

TEST(Scheduler, AWaitByAProcessThatIsNotRunningIsRefused) {
    Scheduler s(true);
    s.Add(0);
    s.Add(0);
    s.End(1);
    int32_t ended = -1;
    EXPECT_THROW(s.Wait(1, &ended), SimError);
    EXPECT_THROW(s.Wait(5, &ended), SimError);
    EXPECT_THROW(s.Suspend(0, 9), SimError);
    EXPECT_THROW(s.Resume(0, -1), SimError);
}

TEST(Scheduler, SuspendConsumesAPendingResumeOrSuspends) {
    // Process 1 is given `resumes` resumes while it runs, then `suspends` suspends.
    struct Row {
        int resumes, suspends;
        bool suspended;
        int32_t left;
    };
    const Row rows[] = {
        {0, 1, true, 0}, {1, 1, false, 0}, {2, 1, false, 1}, {2, 2, false, 0}, {2, 3, true, 0}, {1, 3, true, 0},
    };
    for (const Row &r : rows) {
        Scheduler s(true);
        s.Add(50);
        s.Add(10);
        for (int k = 0; k < r.resumes; ++k) s.Resume(1, 0);
        EXPECT_EQ(s[1].clock, 10u) << "a resume kept for later moves no clock";
        for (int k = 0; k < r.suspends; ++k) s.Suspend(1, 0);
        EXPECT_EQ(s[1].suspended, r.suspended) << r.resumes << " resumes, " << r.suspends << " suspends";
        EXPECT_EQ(s[1].resumes, r.left) << r.resumes << " resumes, " << r.suspends << " suspends";
    }
}

TEST(Scheduler, AResumeRunsASuspendedProcessNoEarlierThanItsResumer) {
    struct Row {
        uint64_t suspended_clock, resumer_clock, expected;
    };
    const Row rows[] = {{10, 50, 50}, {80, 50, 80}};
    for (const Row &r : rows) {
        Scheduler s(true);
        s.Add(r.resumer_clock);
        s.Add(r.suspended_clock);
        s.Suspend(1, 1);  // a self-suspend
        EXPECT_TRUE(s[1].suspended);
        EXPECT_EQ(PickOf(s, 1).id, 0);
        s.Resume(1, 0);
        EXPECT_TRUE(s[1].runnable());
        EXPECT_EQ(s[1].clock, r.expected);
        EXPECT_EQ(s[1].resumes, 0);  // the resume was used, not kept
    }
}

TEST(Scheduler, SuspendAndResumeOfAnUnknownOrEndedProcessDoNothing) {
    Scheduler s(true);
    s.Add(100);
    s.Add(10);
    s.End(1);
    const int32_t targets[] = {1, 2, -1, 1000};
    for (int32_t t : targets) {
        s.Resume(t, 0);
        s.Suspend(t, 0);
        s.Suspend(t, 0);
    }
    EXPECT_FALSE(s[1].suspended);
    EXPECT_EQ(s[1].resumes, 0);
    EXPECT_EQ(s[1].clock, 10u);
    EXPECT_TRUE(s[0].runnable());
    EXPECT_EQ(s.size(), 2u);
}

TEST(Scheduler, ASuspendedWaiterKeepsWaitingAndAResumeDoesNotEndItsWait) {
    Scheduler s(true);
    for (int k = 0; k < 3; ++k) s.Add(20);
    int32_t ended = -1;
    ASSERT_FALSE(s.Wait(1, &ended));
    s.Suspend(1, 0);
    EXPECT_TRUE(s[1].waiting);
    EXPECT_TRUE(s[1].suspended);
    s.Resume(1, 0);
    // Still waiting: not runnable, and no result before any process ended.
    EXPECT_TRUE(s[1].waiting);
    EXPECT_FALSE(s[1].suspended);
    EXPECT_FALSE(s[1].runnable());
    EXPECT_TRUE(s.EndWaits().empty());
    s[0].clock = 30;
    EXPECT_EQ(PickOf(s, 0).id, 2);
    s[2].clock = 300;
    s.End(2);
    const std::vector<WaitResult> results = s.EndWaits();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].waiter, 1);
    EXPECT_EQ(results[0].ended, 2);
    EXPECT_TRUE(s[1].runnable());
    EXPECT_EQ(s[1].clock, 300u);
}

TEST(Scheduler, ASuspendedWaiterGetsItsResultButRunsOnlyOnceResumed) {
    Scheduler s(true);
    for (int k = 0; k < 3; ++k) s.Add(20);
    int32_t ended = -1;
    ASSERT_FALSE(s.Wait(1, &ended));
    s.Suspend(1, 0);
    s[2].clock = 300;
    s.End(2);
    const std::vector<WaitResult> results = s.EndWaits();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].waiter, 1);
    EXPECT_EQ(results[0].ended, 2);
    EXPECT_FALSE(s[1].waiting);
    EXPECT_TRUE(s[1].suspended);
    EXPECT_EQ(s[1].clock, 300u);
    EXPECT_EQ(PickOf(s, 0).id, 0);
    s[0].clock = 400;
    s.Resume(1, 0);
    EXPECT_TRUE(s[1].runnable());
    EXPECT_EQ(s[1].clock, 400u);
}

TEST(Scheduler, AResumeKeptWhileWaitingIsConsumedByTheNextSuspend) {
    Scheduler s(true);
    s.Add(0);
    s.Add(0);
    int32_t ended = -1;
    ASSERT_FALSE(s.Wait(1, &ended));
    s.Resume(1, 0);  // not suspended: kept
    EXPECT_EQ(s[1].resumes, 1);
    EXPECT_TRUE(s[1].waiting);
    s.Suspend(1, 0);
    EXPECT_FALSE(s[1].suspended);
    EXPECT_EQ(s[1].resumes, 0);
}

TEST(Scheduler, AnyProcessMayEndAloneAndTheRunIsOverWhenAllHaveEnded) {
    Scheduler s(true);
    for (int k = 0; k < 3; ++k) s.Add(0);
    s[1].clock = 5;
    s[2].clock = 9;
    s.End(0);  // main ends its own thread
    Picked p = PickOf(s, 0);
    EXPECT_EQ(p.next, Scheduler::Next::kRun);
    EXPECT_EQ(p.id, 1);
    s.End(2);
    p = PickOf(s, 2);
    EXPECT_EQ(p.next, Scheduler::Next::kRun);
    EXPECT_EQ(p.id, 1);
    s.End(1);
    EXPECT_EQ(PickOf(s, 1).next, Scheduler::Next::kAllEnded);
    Scheduler bare(false);
    bare.Add(0);
    bare.End(0);
    EXPECT_EQ(PickOf(bare, 0).next, Scheduler::Next::kAllEnded);
}

TEST(Scheduler, NoRunnableProcessLeftIsAllBlockedAndReportsWhoWaitsAndWhoIsSuspended) {
    using A = As;
    const std::string none = " (no started process is left to end or to resume another)";
    struct Row {
        std::vector<As> states;
        Scheduler::Next next;
        std::string report;
    };
    const Row rows[] = {
        {{A::kEnded, A::kWaiting, A::kSuspended}, Scheduler::Next::kAllBlocked,
         "; process 1 waits in zavi_wait; process 2 is suspended" + none},
        {{A::kWaitingSuspended, A::kEnded}, Scheduler::Next::kAllBlocked,
         "; process 0 waits in zavi_wait and is suspended" + none},
        {{A::kSuspended, A::kSuspended}, Scheduler::Next::kAllBlocked,
         "; process 0 is suspended; process 1 is suspended" + none},
        // Someone runnable: a pick, and the report (as in the livelock's message) without the closing words.
        {{A::kRunnable, A::kWaiting, A::kSuspended}, Scheduler::Next::kRun,
         "; process 1 waits in zavi_wait; process 2 is suspended"},
        {{A::kRunnable, A::kEnded}, Scheduler::Next::kRun, ""},
    };
    for (const Row &r : rows) {
        // The ends come after the waits: process 0 waits with no process ended yet.
        const Scheduler s = Make(true, std::vector<uint64_t>(r.states.size(), 0), r.states);
        EXPECT_EQ(PickOf(s, 0).next, r.next) << r.report;
        EXPECT_EQ(s.BlockedReport(), r.report);
    }
}

TEST(Scheduler, LivelockedWhenEveryRunnableProcessHasSpunTheCyclesSinceItsProgress) {
    constexpr uint64_t kN = 1000;
    struct Row {
        const char *what;
        std::vector<std::vector<uint64_t>> blocks;  // per process: cycles in the run-time, 0 for a progress
        std::vector<As> states;
        bool livelocked;
    };
    const Row rows[] = {
        {"two spinners reach N", {{600, 400}, {999, 1}}, {As::kRunnable, As::kRunnable}, true},
        {"one is short of N", {{600, 400}, {999}}, {As::kRunnable, As::kRunnable}, false},
        {"one made progress since", {{1000}, {2000, 0, 500}}, {As::kRunnable, As::kRunnable}, false},
        {"progress long ago", {{1000}, {0, 2000}}, {As::kRunnable, As::kRunnable}, true},
        {"a suspended spinner does not count", {{1000}, {5}}, {As::kRunnable, As::kSuspended}, true},
        {"a waiter does not count", {{1000}, {}}, {As::kRunnable, As::kWaiting}, true},
        {"none runnable", {{1000}, {1000}}, {As::kSuspended, As::kWaiting}, false},
        {"an ended one does not count", {{1000}, {0}}, {As::kRunnable, As::kEnded}, true},
    };
    for (const Row &r : rows) {
        Scheduler s(true);
        s.Add(0);
        s.Add(0);
        for (int32_t id = 0; id < 2; ++id)
            for (uint64_t b : r.blocks[static_cast<size_t>(id)]) b ? s.Spin(id, b) : s.Progress(id);
        int32_t ended = -1;
        if (r.states[1] == As::kWaiting) {
            EXPECT_FALSE(s.Wait(1, &ended));
        }
        if (r.states[0] == As::kSuspended) s.Suspend(0, 0);
        if (r.states[1] == As::kSuspended) s.Suspend(1, 0);
        if (r.states[1] == As::kEnded) s.End(1);
        EXPECT_EQ(s.Livelocked(kN), r.livelocked) << r.what;
    }
}

TEST(Scheduler, AWaiterWhoseClockJumpedHasNotSpun) {
    Scheduler s(true);
    s.Add(0);
    s.Add(0);
    s.Spin(0, 1000);
    s.Progress(1);
    int32_t ended = -1;
    ASSERT_FALSE(s.Wait(1, &ended));
    s[0].clock = 1000000;
    s.End(0);
    ASSERT_EQ(s.EndWaits().size(), 1u);
    EXPECT_EQ(s[1].clock, 1000000u);  // its clock jumped a million cycles
    EXPECT_EQ(s[1].spin, 0u);
    EXPECT_FALSE(s.Livelocked(1000));
    s.Spin(1, 1000);
    EXPECT_TRUE(s.Livelocked(1000));
}

}  // namespace
