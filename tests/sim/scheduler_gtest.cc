// The scheduler alone, over clocks of its own: the pick by clock and by turns, what zavi_wait returns and until
// when a waiter's processor waits, suspend and resume apart from waiting, the end of a run (all ended, all
// blocked) and the livelock rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/error.h"
#include "core/scheduler.h"

namespace {

// The processors' clocks and spins as plain numbers; a wait moves a clock as a processor's does.
struct Clocks final : ProcessorClocks {
    // Both vectors are indexed by process id. The accessors use at(), so reading the clock of an
    // id without an entry throws std::out_of_range instead of returning garbage.
    std::vector<uint64_t> at, spun;
    uint64_t clock(int32_t id) const override { return at.at(static_cast<size_t>(id)); }
    uint64_t spin(int32_t id) const override { return spun.at(static_cast<size_t>(id)); }
    void WaitUntil(int32_t id, uint64_t c) override {
        uint64_t &now = at.at(static_cast<size_t>(id));
        // The maximum keeps a clock from running backwards: a wait until 50 moves a clock at 10 to
        // 50 and leaves a clock at 80 alone.
        now = std::max(now, c);
    }
};

// A scheduler and the clocks it reads.
struct Board {
    // Declared before the scheduler because members are built in declaration order and the
    // scheduler is constructed with this object. The scheduler goes on reading it in later calls,
    // so the two must stay together for the Board's whole life.
    Clocks clocks;
    Scheduler s;
    explicit Board(bool by_clock) : s(by_clock, clocks) {}
    // A process whose processor's clock starts at `clock`.
    int32_t Add(uint64_t clock) {
        // The clock and spin entries go in before the scheduler's own Add, so the new id already
        // has its entries when the scheduler first learns of it. Ids are handed out from 0
        // upwards, which makes the id the index into both vectors.
        clocks.at.push_back(clock);
        clocks.spun.push_back(0);
        return s.Add();
    }
    // Gives a reference, so a test can move a clock by assignment. A later Add may reallocate the
    // vector, so the reference must not be kept across one.
    uint64_t &clock(int32_t id) { return clocks.at.at(static_cast<size_t>(id)); }
};

// A process's state for a table row; set on the scheduler through its own calls where it has them.
enum class As { kRunnable, kWaiting, kSuspended, kWaitingSuspended, kEnded };

// Processes 0, 1, ... with these clocks, each put in its state by the calls the machine would make (a
// process waits on an empty table of ended ones; process 0 does the suspending).
std::unique_ptr<Board> Make(bool by_clock, const std::vector<uint64_t> &clocks, const std::vector<As> &states) {
    // The Board lives on the heap, so handing it back moves a pointer and not the clocks that the
    // scheduler was built on.
    auto board = std::make_unique<Board>(by_clock);
    Scheduler &s = board->s;
    for (uint64_t c : clocks) board->Add(c);
    // Wait needs somewhere to put an ended process's id. Nothing has ended yet in the loop below,
    // so the value is not looked at.
    int32_t ended = -1;
    for (size_t k = 0; k < states.size(); ++k) {
        const int32_t id = static_cast<int32_t>(k);
        if (states[k] == As::kWaiting || states[k] == As::kWaitingSuspended) {
            EXPECT_FALSE(s.Wait(id, &ended));
        }
        // For a process that both waits and is suspended, the wait comes first: a process calls
        // Wait while it runs, and another process can suspend it afterwards.
        if (states[k] == As::kSuspended || states[k] == As::kWaitingSuspended) s.Suspend(id, 0);
    }
    // Ends last, each as if an earlier wait had been given it, so that the waits above go on waiting.
    for (size_t k = 0; k < states.size(); ++k) {
        // A second pass is needed because an end made in the first one could be handed at once to
        // a process waiting later in the table, which would then not be left waiting.
        if (states[k] != As::kEnded) continue;
        s.End(static_cast<int32_t>(k));
        // With waited_for set, the end counts as already claimed, so neither a later Wait nor
        // EndWaits can pair it with a waiter.
        s[static_cast<int32_t>(k)].waited_for = true;
    }
    return board;
}

// What a pick decided, and whom it chose. The id carries a process only when next is kRun.
struct Picked {
    Scheduler::Next next;
    int32_t id;
};

// Turns the pick's out-parameter into a value. The id starts at -1, which is no process's number,
// so a test that compares the id alone also fails if the pick leaves it unset.
Picked PickOf(const Scheduler &s, int32_t current) {
    int32_t id = -1;
    const Scheduler::Next next = s.Pick(current, &id);
    return {next, id};
}

// The clocks 0, 700 and 5 are out of order on purpose: numbering follows the order of the calls
// and not the clocks.
TEST(Scheduler, AddNumbersTheProcessesInOrderRunnable) {
    Board b(true);
    Scheduler &s = b.s;
    EXPECT_EQ(b.Add(0), 0);
    EXPECT_EQ(b.Add(700), 1);
    EXPECT_EQ(b.Add(5), 2);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[1].id, 1);
    EXPECT_TRUE(s[2].runnable());
}

// Under the clock rule the smallest clock among the runnable processes wins, and the current
// process gets no preference. With clocks 10, 5, 5 and process 2 current, processes 1 and 2 tie at
// 5 and the lower id, 1, is picked.
TEST(Scheduler, PicksTheRunnableProcessFurthestBehindTheLowestIdAmongEquals) {
    using A = As;
    struct Row {
        std::vector<uint64_t> clocks;
        std::vector<As> states;
        // current is the process that ran last, as the caller passes it to the pick, and expected
        // is the id that must come back.
        int32_t current, expected;
    };
    // The later rows take process 1, the furthest behind at 10, out of the running in one way
    // after another. The pick then falls to process 2 at 20, and in the last row, where 2 has
    // ended as well, to process 0 at 30.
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
        const auto board = Make(true, r.clocks, r.states);
        const Picked p = PickOf(board->s, r.current);
        EXPECT_EQ(p.next, Scheduler::Next::kRun) << "current " << r.current << ", expected " << r.expected;
        EXPECT_EQ(p.id, r.expected) << "current " << r.current;
    }
}

// Under the turn rule the search starts just after the current process, wraps past the last id and
// comes to the current process last. A current of -1, meaning nobody has run yet, starts the
// search at process 0.
TEST(Scheduler, WithoutClocksTakesPlainTurnsAfterTheCurrentOne) {
    using A = As;
    struct Row {
        std::vector<As> states;
        int32_t current, expected;
    };
    // The same clocks, 0, 900 and 5, serve all the rows. In the first row the clock rule would
    // stay with process 0, while the turn rule must go on to process 1 at 900.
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
        const auto board = Make(false, {0, 900, 5}, r.states);
        const Picked p = PickOf(board->s, r.current);
        EXPECT_EQ(p.next, Scheduler::Next::kRun) << "current " << r.current;
        EXPECT_EQ(p.id, r.expected) << "current " << r.current;
    }
}

// When an unclaimed end already exists, Wait succeeds at once and the waiter stays runnable. Its
// clock becomes the later of its own and the end's: a waiter at 100 moves to 500 for an end at
// 500, while one at 900 stays there.
TEST(Scheduler, AWaitForAnAlreadyEndedProcessReturnsAtOnceAtTheLaterClock) {
    struct Row {
        uint64_t waiter_clock, end_clock, expected_clock;
    };
    const Row rows[] = {{100, 500, 500}, {900, 500, 900}, {500, 500, 500}};
    for (const Row &r : rows) {
        Board b(true);
        Scheduler &s = b.s;
        b.Add(r.waiter_clock);
        b.Add(r.end_clock);
        s.End(1);
        // End stamps the process with its processor's clock at that moment. A waiter's clock is
        // later moved up to this stamp.
        EXPECT_EQ(s[1].ended_at, r.end_clock);
        int32_t ended = -1;
        ASSERT_TRUE(s.Wait(0, &ended)) << r.waiter_clock;
        EXPECT_EQ(ended, 1);
        EXPECT_EQ(b.clock(0), r.expected_clock) << r.waiter_clock;
        EXPECT_TRUE(s[0].runnable());
        // The claimed end is marked, so it cannot satisfy a second wait. The empty EndWaits that
        // follows also shows that a result returned by Wait is not reported a second time.
        EXPECT_TRUE(s[1].waited_for);
        EXPECT_TRUE(s.EndWaits().empty());  // given once, not again
    }
}

// Here the wait comes first, so Wait returns false and leaves the process waiting and not
// runnable. The result arrives later through EndWaits, which pairs waiters with ends, moves the
// waiter's clock and makes it runnable again.
TEST(Scheduler, AWaitBeforeAnyEndIsGivenTheEndByEndWaits) {
    Board b(true);
    Scheduler &s = b.s;
    b.Add(100);
    b.Add(100);
    int32_t ended = -1;
    ASSERT_FALSE(s.Wait(0, &ended));
    EXPECT_TRUE(s[0].waiting);
    EXPECT_FALSE(s[0].runnable());
    // Process 1 is still running, so there is no end to hand out and the wait stays open.
    EXPECT_TRUE(s.EndWaits().empty());
    // The clock must move before End, which records it. The waiter, at 100 until then, wakes at
    // 4000 and not at the time it began to wait.
    b.clock(1) = 4000;
    s.End(1);
    const std::vector<WaitResult> results = s.EndWaits();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].waiter, 0);
    EXPECT_EQ(results[0].ended, 1);
    EXPECT_EQ(b.clock(0), 4000u);
    EXPECT_TRUE(s[0].runnable());
    // Results are handed out once; a second call with no new end has nothing to give.
    EXPECT_TRUE(s.EndWaits().empty());
}

// Waiters are served from the lowest id up, and each takes the lowest ended id still unclaimed.
// When EndWaits is called therefore matters. If 3 and then 2 end before one call, waiter 0 gets 2;
// with a call after each end, waiter 0 has already taken 3.
TEST(Scheduler, WaitersAreGivenTheEndedProcessesInIdOrderEachOnce) {
    // Waiters 0 and 1; processes 2 and 3 end in `order`, with EndWaits after each end or after both.
    struct Row {
        std::vector<int32_t> order;
        // True calls EndWaits after each end, false once after both.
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
        Board b(true);
        Scheduler &s = b.s;
        for (int k = 0; k < 4; ++k) b.Add(10);
        int32_t ended = -1;
        ASSERT_FALSE(s.Wait(0, &ended));
        ASSERT_FALSE(s.Wait(1, &ended));
        std::vector<WaitResult> all;
        for (int32_t id : r.order) {
            // Process 2 ends at 200 and process 3 at 300, so the waiter's clock tells which of the
            // two ends it was given.
            b.clock(id) = 100 * static_cast<uint64_t>(id);
            s.End(id);
            if (r.each)
                for (const WaitResult &w : s.EndWaits()) all.push_back(w);
        }
        // Collects both results in the rows that held them back. In the rows that collected after
        // each end it must add nothing, or the count below would exceed two.
        for (const WaitResult &w : s.EndWaits()) all.push_back(w);
        ASSERT_EQ(all.size(), 2u) << r.order[0] << (r.each ? " each" : " both");
        // Indexed by waiter id, which works because 0 and 1 are the only processes that have
        // called Wait.
        int32_t got[2] = {-1, -1};
        for (const WaitResult &w : all) got[w.waiter] = w.ended;
        EXPECT_EQ(got[0], r.got_by_0) << r.order[0] << (r.each ? " each" : " both");
        EXPECT_EQ(got[1], r.got_by_1) << r.order[0] << (r.each ? " each" : " both");
        // Both waiters started at 10, behind either end, so each clock must land exactly on the
        // end it was given: 200 or 300.
        EXPECT_EQ(b.clock(0), 100 * static_cast<uint64_t>(got[0]));
        EXPECT_EQ(b.clock(1), 100 * static_cast<uint64_t>(got[1]));
        // No end is left for a third wait.
        b.Add(10);
        // The process just added has id 4, after the four from the start. Both ends are claimed,
        // so its wait has to stay open.
        EXPECT_FALSE(s.Wait(4, &ended));
        EXPECT_TRUE(s.EndWaits().empty());
    }
}

// Ends made before any wait are claimed by id and not by time: process 3 ends first, yet the first
// Wait gets 2 and the next one gets 3.
TEST(Scheduler, AnEndedProcessGoesToOneWaitOnlyTheLowestEndedFirst) {
    Board b(true);
    Scheduler &s = b.s;
    for (int k = 0; k < 4; ++k) b.Add(0);
    s.End(3);
    s.End(2);
    int32_t ended = -1;
    ASSERT_TRUE(s.Wait(0, &ended));
    EXPECT_EQ(ended, 2);
    ASSERT_TRUE(s.Wait(1, &ended));
    EXPECT_EQ(ended, 3);
    // Process 0 may call Wait again because its first wait was answered at once and left it
    // running.
    EXPECT_FALSE(s.Wait(0, &ended));  // both given: a second wait waits
    EXPECT_TRUE(s.EndWaits().empty());
}

TEST(Scheduler, AWaitLeftBehindByAnEndGoesToTheLowestWaiterFirst) {
    // An End whose waits were not handed out before the next Wait: the earlier, lower waiter keeps its turn.
    Board b(true);
    Scheduler &s = b.s;
    for (int k = 0; k < 3; ++k) b.Add(0);
    int32_t ended = -1;
    ASSERT_FALSE(s.Wait(0, &ended));
    s.End(2);
    // An unclaimed end exists, but process 0 was waiting already and has the lower id, so the end
    // belongs to it. Process 1 gets false and must not take the end just because its call came at
    // the right moment.
    EXPECT_FALSE(s.Wait(1, &ended));
    const std::vector<WaitResult> results = s.EndWaits();
    // Exactly one result, for process 0. It must still be reported here even if the pairing was
    // made during process 1's Wait, or process 0 would never learn of it.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].waiter, 0);
    EXPECT_EQ(results[0].ended, 2);
    EXPECT_TRUE(s[1].waiting);
}

// Wait throws for an ended caller and for an id that was never added. In Suspend and Resume the
// second argument is the process making the call, and an unknown one, 9 or -1, throws too; an
// unknown target, the first argument, is ignored instead.
TEST(Scheduler, AWaitByAProcessThatIsNotRunningIsRefused) {
    Board b(true);
    Scheduler &s = b.s;
    b.Add(0);
    b.Add(0);
    s.End(1);
    int32_t ended = -1;
    EXPECT_THROW(s.Wait(1, &ended), SimError);
    EXPECT_THROW(s.Wait(5, &ended), SimError);
    EXPECT_THROW(s.Suspend(0, 9), SimError);
    EXPECT_THROW(s.Resume(0, -1), SimError);
}

// A resume given to a process that is not suspended is counted, and each later suspend uses up one
// of the count before any takes effect. With two resumes and three suspends, the first two
// suspends cancel against the resumes and the third suspends the process, leaving none pending.
TEST(Scheduler, SuspendConsumesAPendingResumeOrSuspends) {
    // Process 1 is given `resumes` resumes while it runs, then `suspends` suspends.
    struct Row {
        int resumes, suspends;
        bool suspended;
        // The resumes still pending after the suspends: with two resumes and one suspend, one is
        // left.
        int32_t left;
    };
    const Row rows[] = {
        {0, 1, true, 0}, {1, 1, false, 0}, {2, 1, false, 1}, {2, 2, false, 0}, {2, 3, true, 0}, {1, 3, true, 0},
    };
    for (const Row &r : rows) {
        Board b(true);
        Scheduler &s = b.s;
        b.Add(50);
        b.Add(10);
        for (int k = 0; k < r.resumes; ++k) s.Resume(1, 0);
        // The resumer stands at 50 and the target at 10. A resume that wakes nobody must not pull
        // the target forward to 50.
        EXPECT_EQ(b.clock(1), 10u) << "a resume kept for later moves no clock";
        for (int k = 0; k < r.suspends; ++k) s.Suspend(1, 0);
        EXPECT_EQ(s[1].suspended, r.suspended) << r.resumes << " resumes, " << r.suspends << " suspends";
        EXPECT_EQ(s[1].resumes, r.left) << r.resumes << " resumes, " << r.suspends << " suspends";
    }
}

// Waking moves the sleeper's clock to the later of its own and the resumer's: 10 resumed at 50
// goes on from 50, while 80 resumed at 50 stays at 80. Without this a process could run at a time
// before the call that woke it.
TEST(Scheduler, AResumeRunsASuspendedProcessNoEarlierThanItsResumer) {
    struct Row {
        uint64_t suspended_clock, resumer_clock, expected;
    };
    const Row rows[] = {{10, 50, 50}, {80, 50, 80}};
    for (const Row &r : rows) {
        Board b(true);
        Scheduler &s = b.s;
        b.Add(r.resumer_clock);
        b.Add(r.suspended_clock);
        s.Suspend(1, 1);  // a self-suspend
        EXPECT_TRUE(s[1].suspended);
        // In the first row process 1, at 10, is behind process 0 at 50 and would win by clock, so
        // the pick of 0 shows that suspension takes it out.
        EXPECT_EQ(PickOf(s, 1).id, 0);
        s.Resume(1, 0);
        EXPECT_TRUE(s[1].runnable());
        EXPECT_EQ(b.clock(1), r.expected);
        EXPECT_EQ(s[1].resumes, 0);  // the resume was used, not kept
    }
}

// A target that has ended or does not exist is ignored without an exception, unlike an unknown
// caller.
TEST(Scheduler, SuspendAndResumeOfAnUnknownOrEndedProcessDoNothing) {
    Board b(true);
    Scheduler &s = b.s;
    b.Add(100);
    b.Add(10);
    s.End(1);
    // An ended process, the first id not yet given out, a negative id and one far past the table.
    const int32_t targets[] = {1, 2, -1, 1000};
    for (int32_t t : targets) {
        s.Resume(t, 0);
        s.Suspend(t, 0);
        // The second suspend matters: had the resume been kept by mistake, the first suspend would
        // merely use it up, and the second would be the one to show as suspended.
        s.Suspend(t, 0);
    }
    EXPECT_FALSE(s[1].suspended);
    EXPECT_EQ(s[1].resumes, 0);
    // The resumer is at 100, so a clock still at 10 shows that the resume did not move the ended
    // process.
    EXPECT_EQ(b.clock(1), 10u);
    EXPECT_TRUE(s[0].runnable());
    EXPECT_EQ(s.size(), 2u);
}

// Waiting and being suspended are separate conditions, and a process is runnable only with
// neither. A suspend leaves the wait open, and a resume clears the suspension without completing
// the wait.
TEST(Scheduler, ASuspendedWaiterKeepsWaitingAndAResumeDoesNotEndItsWait) {
    Board b(true);
    Scheduler &s = b.s;
    for (int k = 0; k < 3; ++k) b.Add(20);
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
    // With process 0 moved to 30, processes 1 and 2 tie at 20. If the waiting process 1 counted as
    // runnable it would win the tie by its lower id, so the pick of 2 shows that it does not.
    b.clock(0) = 30;
    EXPECT_EQ(PickOf(s, 0).id, 2);
    b.clock(2) = 300;
    s.End(2);
    const std::vector<WaitResult> results = s.EndWaits();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].waiter, 1);
    EXPECT_EQ(results[0].ended, 2);
    EXPECT_TRUE(s[1].runnable());
    EXPECT_EQ(b.clock(1), 300u);
}

// An end completes the wait of a suspended process as well: the result is handed out, the wait
// closes and the clock moves to 300. Only the suspension then keeps the process from running.
TEST(Scheduler, ASuspendedWaiterGetsItsResultButRunsOnlyOnceResumed) {
    Board b(true);
    Scheduler &s = b.s;
    for (int k = 0; k < 3; ++k) b.Add(20);
    int32_t ended = -1;
    ASSERT_FALSE(s.Wait(1, &ended));
    s.Suspend(1, 0);
    b.clock(2) = 300;
    s.End(2);
    const std::vector<WaitResult> results = s.EndWaits();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].waiter, 1);
    EXPECT_EQ(results[0].ended, 2);
    EXPECT_FALSE(s[1].waiting);
    EXPECT_TRUE(s[1].suspended);
    EXPECT_EQ(b.clock(1), 300u);
    // Process 2 has ended and process 1 is still suspended, so process 0 is the only candidate.
    EXPECT_EQ(PickOf(s, 0).id, 0);
    b.clock(0) = 400;
    s.Resume(1, 0);
    EXPECT_TRUE(s[1].runnable());
    // The later clock wins once more: the wait had brought process 1 to 300, and the resume at 400
    // takes it on to 400.
    EXPECT_EQ(b.clock(1), 400u);
}

// A process that waits but is not suspended keeps a resume for later, just as a running one does.
// The next suspend cancels against it, and the wait stays open through both calls.
TEST(Scheduler, AResumeKeptWhileWaitingIsConsumedByTheNextSuspend) {
    Board b(true);
    Scheduler &s = b.s;
    b.Add(0);
    b.Add(0);
    int32_t ended = -1;
    ASSERT_FALSE(s.Wait(1, &ended));
    s.Resume(1, 0);  // not suspended: kept
    EXPECT_EQ(s[1].resumes, 1);
    EXPECT_TRUE(s[1].waiting);
    s.Suspend(1, 0);
    EXPECT_FALSE(s[1].suspended);
    EXPECT_EQ(s[1].resumes, 0);
}

// Process 0 has no special role in the scheduler: after its end the others go on being picked, and
// kAllEnded comes only with the last end.
TEST(Scheduler, AnyProcessMayEndAloneAndTheRunIsOverWhenAllHaveEnded) {
    Board b(true);
    Scheduler &s = b.s;
    for (int k = 0; k < 3; ++k) b.Add(0);
    b.clock(1) = 5;
    b.clock(2) = 9;
    s.End(0);  // main ends its own thread
    Picked p = PickOf(s, 0);
    EXPECT_EQ(p.next, Scheduler::Next::kRun);
    EXPECT_EQ(p.id, 1);
    s.End(2);
    // The current process passed here has just ended; the pick must still find process 1, the only
    // one left.
    p = PickOf(s, 2);
    EXPECT_EQ(p.next, Scheduler::Next::kRun);
    EXPECT_EQ(p.id, 1);
    s.End(1);
    EXPECT_EQ(PickOf(s, 1).next, Scheduler::Next::kAllEnded);
    // The same outcome without clocks, since the turn rule finds its candidate by another search.
    Board turns(false);
    Scheduler &bare = turns.s;
    turns.Add(0);
    bare.End(0);
    EXPECT_EQ(PickOf(bare, 0).next, Scheduler::Next::kAllEnded);
}

// When nobody is runnable but not everyone has ended, the pick gives kAllBlocked. The report lists
// the blocked processes in id order, gives one that waits and is suspended a single entry, and
// leaves out ended and runnable ones.
TEST(Scheduler, NoRunnableProcessLeftIsAllBlockedAndReportsWhoWaitsAndWhoIsSuspended) {
    using A = As;
    // The closing words, which belong to the report only when no process can run.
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
        const auto board = Make(true, std::vector<uint64_t>(r.states.size(), 0), r.states);
        EXPECT_EQ(PickOf(board->s, 0).next, r.next) << r.report;
        EXPECT_EQ(board->s.BlockedReport(), r.report);
    }
}

// Livelock needs at least one runnable process, and every runnable one must have spun for N cycles
// or more. At N = 1000, spins of 1000 and 1000 qualify and 1000 and 999 do not. With nobody
// runnable the answer is false, since that state is a blocked run and the pick reports it.
TEST(Scheduler, LivelockedWhenEveryRunnableProcessHasSpunTheCycles) {
    constexpr uint64_t kN = 1000;
    struct Row {
        const char *what;
        std::vector<uint64_t> spins;  // per process: its processor's cycles in the run-time since its progress
        std::vector<As> states;
        bool livelocked;
    };
    const Row rows[] = {
        {"two spinners reach N", {1000, 1000}, {As::kRunnable, As::kRunnable}, true},
        {"one is short of N", {1000, 999}, {As::kRunnable, As::kRunnable}, false},
        {"past N", {1000, 2000}, {As::kRunnable, As::kRunnable}, true},
        {"a suspended spinner does not count", {1000, 5}, {As::kRunnable, As::kSuspended}, true},
        {"a waiter does not count", {1000, 0}, {As::kRunnable, As::kWaiting}, true},
        {"none runnable", {1000, 1000}, {As::kSuspended, As::kWaiting}, false},
        {"an ended one does not count", {1000, 0}, {As::kRunnable, As::kEnded}, true},
    };
    for (const Row &r : rows) {
        const auto board = Make(true, {0, 0}, r.states);
        // Set after Make because adding a process gives it a spin of 0. The row must hold one
        // value per process, as the vector replaces the whole table.
        board->clocks.spun = r.spins;
        EXPECT_EQ(board->s.Livelocked(kN), r.livelocked) << r.what;
    }
}

TEST(Scheduler, ReadsTheClocksItPicksByAndEndsAtWhenAsked) {
    // The scheduler keeps no clock: a clock moved between calls is the one the next call sees.
    Board b(true);
    b.Add(10);
    b.Add(20);
    EXPECT_EQ(PickOf(b.s, 0).id, 0);
    // Moving process 0 from 10 to 30 puts process 1, at 20, behind it, so the next pick changes
    // although no scheduler call came between.
    b.clock(0) = 30;
    EXPECT_EQ(PickOf(b.s, 0).id, 1);
    b.clock(1) = 700;
    b.s.End(1);
    EXPECT_EQ(b.s[1].ended_at, 700u);
    b.clock(1) = 900;  // an ended process's end stays where it was
    int32_t ended = -1;
    ASSERT_TRUE(b.s.Wait(0, &ended));
    // The waiter goes from 30 to 700, the recorded end, and not to the 900 that the ended
    // process's clock shows by now.
    EXPECT_EQ(b.clock(0), 700u);
}

}  // namespace

// The rules as they were first written, each a scan of every process ever added: the reference that the
// scheduler, which looks at the live processes only, must match decision for decision.
struct Reference {
    bool by_clock;
    Clocks &clocks;
    // Indexed by process id. Entries are never removed, so ids stay valid as indices after a
    // process ends.
    std::vector<ProcessState> p;
    // Results paired but not yet collected. Wait takes out its own caller's result, and the test
    // compares the rest with EndWaits and then clears them.
    std::vector<WaitResult> delivered;

    // Pairs open waits with unclaimed ends. The outer loop goes through waiters by rising id and
    // the inner one through ends by rising id, so the lowest waiter gets the lowest end; the break
    // limits each wait to one end.
    void Deliver() {
        for (ProcessState &w : p) {
            if (!w.waiting) continue;
            for (ProcessState &e : p) {
                if (!e.ended || e.waited_for || e.id == w.id) continue;
                e.waited_for = true;
                w.waiting = false;
                clocks.WaitUntil(w.id, e.ended_at);
                delivered.push_back({w.id, e.id});
                break;
            }
        }
    }
    // Opens the wait and then delivers to all waiters, not just this one, so a lower waiter left
    // over from earlier takes an unclaimed end first. The caller gets true only if one of the
    // pairs made is its own.
    bool Wait(int32_t w, int32_t *ended) {
        p[static_cast<size_t>(w)].waiting = true;
        Deliver();
        const auto mine = std::find_if(delivered.begin(), delivered.end(), [w](const WaitResult &r) { return r.waiter == w; });
        if (mine == delivered.end()) return false;
        *ended = mine->ended;
        // Taken out because the caller already has this result; left in, it would be compared with
        // an EndWaits that rightly no longer reports it.
        delivered.erase(mine);
        return true;
    }
    void End(int32_t id) {
        ProcessState &e = p[static_cast<size_t>(id)];
        // A second end is ignored, so the first ended_at stands even if the clock has moved since.
        if (e.ended) return;
        e.ended = true;
        // An ended process can no longer claim another's end, so its own wait is closed along with
        // any suspension.
        e.waiting = e.suspended = false;
        e.ended_at = clocks.clock(id);
    }
    Picked Pick(int32_t current) {
        const int32_t count = static_cast<int32_t>(p.size());
        int32_t best = -1;
        if (by_clock) {
            // The strict comparison keeps the earlier process on a tie, and the scan rises by id,
            // so the lowest id wins among equal clocks.
            for (const ProcessState &q : p)
                if (q.runnable() && (best < 0 || clocks.clock(q.id) < clocks.clock(best))) best = q.id;
        } else {
            // An unknown current counts as the last process, so the search begins at id 0.
            const int32_t from = current >= 0 && current < count ? current : count - 1;
            // k runs up to count itself, which brings the search back to the starting process
            // last. With three processes and current 2, the order is 0, 1, 2.
            for (int32_t k = 1; k <= count && best < 0; ++k)
                if (p[static_cast<size_t>((from + k) % count)].runnable()) best = (from + k) % count;
        }
        if (best >= 0) return {Scheduler::Next::kRun, best};
        const bool all = std::all_of(p.begin(), p.end(), [](const ProcessState &q) { return q.ended; });
        return {all ? Scheduler::Next::kAllEnded : Scheduler::Next::kAllBlocked, -1};
    }
};

// Drives the scheduler and the reference through the same 20000 random steps and compares results,
// clocks and picks after each one. The two sides keep separate clocks, so a clock moved wrongly by
// either shows up as a difference.
TEST(Scheduler, LookingAtTheLiveProcessesOnlyDecidesAsAScanOfEveryProcessDoes) {
    for (const bool by_clock : {true, false}) {
        SCOPED_TRACE(by_clock ? "by clock" : "by turns");
        Board b(by_clock);
        Clocks reference_clocks;
        Reference ref{by_clock, reference_clocks, {}, {}};
        // A fixed seed, so a failure repeats at the same step, which the trace names.
        uint32_t seed = 12345;
        // A linear congruential generator whose unsigned arithmetic wraps modulo 2^32. The low
        // bits of such a generator repeat after short periods, so they are shifted out before the
        // remainder is taken. n must not be 0.
        const auto draw = [&seed](uint32_t n) {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 8) % n;
        };
        // Adds the same process to both sides. The id comes from the scheduler and must match the
        // new entry's index in the reference.
        const auto add = [&](uint64_t clock) {
            reference_clocks.at.push_back(clock);
            reference_clocks.spun.push_back(0);
            ProcessState q;
            q.id = b.Add(clock);
            ref.p.push_back(q);
        };
        // One process has to exist before the loop, because the first step draws an id from the
        // current count.
        add(0);
        int32_t current = 0;
        for (int step = 0; step < 20000; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            const int32_t count = static_cast<int32_t>(ref.p.size());
            const int32_t id = static_cast<int32_t>(draw(static_cast<uint32_t>(count)));
            // This refers into the reference's vector, which a new process may reallocate, so it
            // must not be used after add in the same step.
            ProcessState &r = ref.p[static_cast<size_t>(id)];
            switch (draw(8)) {
                case 0:
                case 1: add(draw(1000)); break;  // more starts than ends: the table grows to thousands
                case 2:
                    // Waits are tried only for a runnable process: the scheduler refuses one by an
                    // ended process with an exception, which the reference does not model.
                    if (r.runnable()) {
                        int32_t got = -1, want = -1;
                        const bool now = b.s.Wait(id, &got);
                        ASSERT_EQ(now, ref.Wait(id, &want));
                        if (now) {
                            ASSERT_EQ(got, want);
                        }
                    }
                    break;
                // The id drawn may have ended already, so this also checks that a repeated end
                // changes nothing.
                case 3: b.s.End(id), ref.End(id); break;
                case 4:
                    if (!r.ended) {
                        b.s.Suspend(id, current);
                        // The suspend rule written out: use up a pending resume if there is one,
                        // otherwise suspend. The casts to void give both branches of the
                        // conditional the same type.
                        r.resumes > 0 ? void(--r.resumes) : void(r.suspended = true);
                    }
                    break;
                case 5:
                    if (!r.ended) {
                        b.s.Resume(id, current);
                        if (r.suspended) {
                            r.suspended = false;
                            // The target's clock moves only when the resume really wakes it; the
                            // other branch counts the resume and leaves the clock alone.
                            reference_clocks.WaitUntil(id, reference_clocks.clock(current));
                        } else {
                            ++r.resumes;
                        }
                    }
                    break;
                default: {  // the process runs a while
                    const uint64_t cycles = draw(50);
                    b.clock(id) += cycles;
                    reference_clocks.at[static_cast<size_t>(id)] += cycles;
                }
            }
            // Collected after every step, so a difference in who is given which end is caught at
            // the step that caused it. The order of the results is compared too.
            const std::vector<WaitResult> given = b.s.EndWaits();
            ref.Deliver();
            ASSERT_EQ(given.size(), ref.delivered.size());
            for (size_t k = 0; k < given.size(); ++k) {
                ASSERT_EQ(given[k].waiter, ref.delivered[k].waiter);
                ASSERT_EQ(given[k].ended, ref.delivered[k].ended);
            }
            ref.delivered.clear();
            // Compares the clocks of all processes, which also catches a wait that moved the wrong
            // one.
            ASSERT_EQ(b.clocks.at, reference_clocks.at);
            const Picked got = PickOf(b.s, current), want = ref.Pick(current);
            ASSERT_EQ(got.next, want.next);
            if (got.next != Scheduler::Next::kRun) {  // all ended or blocked: one more process goes on
                // Without a new runnable process a run that has ended or is blocked could stay so
                // for many steps. current keeps its old value, which is still a valid id.
                add(draw(1000));
                continue;
            }
            ASSERT_EQ(got.id, want.id);
            current = got.id;
        }
        // Guards the test itself: the run must have built up a large table, with ended processes
        // in it, for the comparison to mean anything.
        EXPECT_GT(b.s.size(), 2000u);
        EXPECT_LT(b.s.live().size(), b.s.size());
        // The live list must hold no ended process.
        for (const int32_t id : b.s.live()) EXPECT_FALSE(b.s[id].ended);
    }
}
