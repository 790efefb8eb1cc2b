// The primitives' algorithms step by step, over scripted services that
// count every call and act for the other processes.
#include <gtest/gtest.h>

#include <algorithm>

#include "scripted_services.h"
#include "zavi.h"

namespace {

class Primitives : public testing::Test {
  protected:
    void SetUp() override { ScriptReset(); }
};

TEST_F(Primitives, UncontendedLockIsOneTestAndSetAndNoYield) {
    zavi_lock_t lock = {0, 0};
    zavi_lock(&lock);
    EXPECT_EQ(lock.locked, 1);
    EXPECT_EQ(lock.aux, 5);
    EXPECT_EQ(script_fetch_calls, 1);
    EXPECT_EQ(script_yield_calls, 0);
    zavi_unlock(&lock);
    EXPECT_EQ(lock.locked, 0);
    EXPECT_EQ(script_unlock_calls, 1);
    EXPECT_EQ(script_fetch_calls, 1);  // unlock uses no test-and-set
}

zavi_lock_t *held_lock;

TEST_F(Primitives, HeldLockYieldsAtOnceThenRetriesWhenFree) {
    zavi_lock_t lock = {1, 0};
    held_lock = &lock;
    // The holder releases it while the waiter has given the processor away.
    script_on_yield = [](int32_t) { held_lock->locked = 0; };
    zavi_lock(&lock);
    EXPECT_EQ(script_yield_calls, 1);
    EXPECT_EQ(script_fetch_calls, 2);
    EXPECT_EQ(lock.locked, 1);
    EXPECT_EQ(lock.aux, 5);
}

TEST_F(Primitives, InitLeavesAuxAlone) {
    zavi_lock_t lock = {1, 77};
    zavi_lock_init(&lock);
    EXPECT_EQ(lock.locked, 0);
    EXPECT_EQ(lock.aux, 77);
    zavi_flag_t flag = {3, 4, {1, 77}, {9}};
    zavi_flag_init(&flag);
    EXPECT_EQ(flag.state, 0);
    EXPECT_EQ(flag.waiters, 0);
    EXPECT_EQ(flag.lock.locked, 0);
    EXPECT_EQ(flag.lock.aux, 77);
    EXPECT_EQ(flag.sema.count, 0);
}

TEST_F(Primitives, SingleProcessBarrierFlipsSenseEachEpisode) {
    zavi_barrier_t barrier = {7, 7};
    zavi_barrier_init(&barrier);
    EXPECT_EQ(barrier.sense, 0);
    EXPECT_EQ(barrier.count, 0);
    zavi_barrier(&barrier, 1);
    EXPECT_EQ(barrier.sense, 1);
    EXPECT_EQ(barrier.count, 0);
    zavi_barrier(&barrier, 1);
    EXPECT_EQ(barrier.sense, 0);
    EXPECT_EQ(barrier.count, 0);
    EXPECT_EQ(script_fetch_calls, 2);
    EXPECT_EQ(script_yield_calls, 0);
}

zavi_barrier_t *open_barrier;

TEST_F(Primitives, BarrierWaiterSpinsUntilTheLastArrivalFlips) {
    zavi_barrier_t barrier;
    zavi_barrier_init(&barrier);
    open_barrier = &barrier;
    // The other process arrives last during the third yield of the waiter.
    script_on_yield = [](int32_t yields) {
        if (yields == 3) {
            open_barrier->count = 0;
            open_barrier->sense = 1;
        }
    };
    zavi_barrier(&barrier, 2);
    EXPECT_EQ(script_yield_calls, 3);
    EXPECT_EQ(script_fetch_calls, 1);
    EXPECT_EQ(barrier.sense, 1);
    EXPECT_EQ(barrier.count, 0);
}

TEST_F(Primitives, PsemaOnAPositiveCountPassesWithoutYield) {
    zavi_sema_t sema;
    zavi_sema_init(&sema, 2);
    zavi_psema(&sema);
    EXPECT_EQ(sema.count, 1);
    EXPECT_EQ(script_yield_calls, 0);
    zavi_vsema(&sema);
    EXPECT_EQ(sema.count, 2);
    EXPECT_EQ(script_fetch_calls, 2);
}

zavi_sema_t *contended_sema;

TEST_F(Primitives, PsemaOnZeroYieldsAtOnceUntilAUnitComes) {
    zavi_sema_t sema;
    zavi_sema_init(&sema, 0);
    contended_sema = &sema;
    script_on_yield = [](int32_t) { contended_sema->count = 1; };
    zavi_psema(&sema);
    EXPECT_EQ(script_yield_calls, 1);
    EXPECT_EQ(sema.count, 0);
}

TEST_F(Primitives, PsemaThatLosesTheUnitGivesItBackAndWaitsAgain) {
    zavi_sema_t sema;
    zavi_sema_init(&sema, 1);
    contended_sema = &sema;
    // Another process takes the unit between our read and our decrement.
    script_before_fetch = [](int32_t op, int32_t *addr) {
        if (op == ZAVI_FETCH_DEC && script_fetch_calls == 1) *addr = 0;
    };
    script_on_yield = [](int32_t) { contended_sema->count = 1; };
    zavi_psema(&sema);
    EXPECT_EQ(script_fetch_calls, 3);  // decrement, give back, decrement
    EXPECT_EQ(script_yield_calls, 1);
    EXPECT_EQ(sema.count, 0);  // never below 0 once settled
}

TEST_F(Primitives, FlagWaitOnASetFlagReturnsAtOnce) {
    zavi_flag_t flag;
    zavi_flag_init(&flag);
    zavi_flag_set(&flag);
    EXPECT_EQ(flag.state, 1);
    EXPECT_EQ(flag.sema.count, 0);
    zavi_flag_wait(&flag);
    EXPECT_EQ(flag.waiters, 0);
    EXPECT_EQ(flag.sema.count, 0);
    EXPECT_EQ(flag.lock.locked, 0);
}

zavi_flag_t *waited_flag;
int32_t most_units;

// What a waiter that a set or clear released does next, played at a yield:
// it takes its unit in P and counts itself out of waiters.
void ReleasedWaiterGoesOn() {
    zavi_psema(&waited_flag->sema);
    zavi_fetch_op(ZAVI_FETCH_DEC, &waited_flag->waiters, 0);
}

TEST_F(Primitives, FlagSetAndClearReleaseEveryCountedWaiter) {
    for (const bool set : {true, false}) {
        SCOPED_TRACE(set ? "set" : "clear");
        ScriptReset();
        zavi_flag_t flag;
        zavi_flag_init(&flag);
        waited_flag = &flag;
        most_units = 0;
        flag.state = set ? 0 : 1;
        flag.waiters = 4;  // as four blocked zavi_flag_wait calls leave it
        script_before_fetch = [](int32_t op, int32_t *addr) {
            if (op == ZAVI_FETCH_INC && addr == &waited_flag->sema.count)
                most_units = std::max(most_units, *addr + 1);
        };
        // The set or clear waits, holding the lock, until the four are
        // through P; they go on while it has given the processor away.
        script_on_yield = [](int32_t) {
            EXPECT_EQ(waited_flag->lock.locked, 1);
            for (int k = 0; k < 4; ++k) ReleasedWaiterGoesOn();
        };
        set ? zavi_flag_set(&flag) : zavi_flag_clear(&flag);
        EXPECT_EQ(most_units, 4);  // four V operations before any waiter went on
        EXPECT_EQ(script_yield_calls, 1);
        EXPECT_EQ(flag.state, set ? 1 : 0);
        EXPECT_EQ(flag.waiters, 0);
        EXPECT_EQ(flag.sema.count, 0);
        EXPECT_EQ(flag.lock.locked, 0);
    }
}

TEST_F(Primitives, FlagSetWithoutWaitersOnlyStoresTheState) {
    zavi_flag_t flag;
    zavi_flag_init(&flag);
    zavi_flag_set(&flag);
    EXPECT_EQ(flag.state, 1);
    EXPECT_EQ(flag.sema.count, 0);
    EXPECT_EQ(script_fetch_calls, 1);  // the lock's test-and-set alone
    EXPECT_EQ(script_yield_calls, 0);
}

TEST_F(Primitives, FlagWaitOnAClearFlagCountsItselfAndBlocks) {
    zavi_flag_t flag;
    zavi_flag_init(&flag);
    waited_flag = &flag;
    // Another process sets the flag while this one waits in P: it stores 1
    // and makes one V while it holds the lock, and waits for this waiter.
    script_on_yield = [](int32_t yields) {
        if (yields > 1) return;
        EXPECT_EQ(waited_flag->waiters, 1);
        EXPECT_EQ(waited_flag->lock.locked, 0);
        waited_flag->state = 1;
        waited_flag->sema.count = 1;
    };
    zavi_flag_wait(&flag);
    EXPECT_EQ(flag.waiters, 0);
    EXPECT_EQ(flag.sema.count, 0);
    EXPECT_EQ(script_yield_calls, 1);
}

// A waiter counted before a clear but not yet in its P must get the unit
// that the clear makes for it, even when another process starts waiting
// on the still-clear flag right after the clear: the newcomer is counted
// only once the unit is taken, and then waits for a later set or clear.
TEST_F(Primitives, FlagClearHandsItsUnitsOnlyToTheWaitersItCounted) {
    zavi_flag_t flag;
    zavi_flag_init(&flag);
    waited_flag = &flag;
    flag.waiters = 1;  // the first waiter: counted, out of the lock, not yet in P
    // The clear yields while it waits for the first waiter; a newcomer
    // cannot start waiting then, the lock is held; the first waiter goes on.
    script_on_yield = [](int32_t) {
        EXPECT_EQ(waited_flag->lock.locked, 1);
        EXPECT_EQ(waited_flag->sema.count, 1);
        ReleasedWaiterGoesOn();
    };
    zavi_flag_clear(&flag);
    EXPECT_EQ(script_yield_calls, 1);
    EXPECT_EQ(flag.waiters, 0);
    EXPECT_EQ(flag.sema.count, 0);
    EXPECT_EQ(flag.lock.locked, 0);

    // The newcomer finds no unit left and blocks until a later set.
    script_on_yield = [](int32_t yields) {
        if (yields > 2) return;
        EXPECT_EQ(waited_flag->waiters, 1);
        EXPECT_EQ(waited_flag->sema.count, 0);
        waited_flag->state = 1;
        waited_flag->sema.count = 1;
    };
    zavi_flag_wait(&flag);
    EXPECT_EQ(script_yield_calls, 2);
    EXPECT_EQ(flag.waiters, 0);
    EXPECT_EQ(flag.sema.count, 0);
}

}  // namespace
