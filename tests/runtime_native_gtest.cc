// The native services: each ends the process with its fixed message and
// status 255, except init, pseudoreset and sysconf, which return.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zavi.h"

namespace {

// One row of the table: a call expected to end its process, and what that process must have
// written to stderr by then.
struct NativeStop {
    const char *name;
    // Takes no arguments, so each row builds its own operands inside the lambda, afresh in the
    // process that runs it.
    std::function<void()> call;
    // The entire stderr text, final newline included, because it is compared for equality and not
    // searched for as a pattern.
    const char *message;
};

const NativeStop kStops[] = {
    {"spawn", [] { zavi_spawn(nullptr, nullptr, 0); },
     "zavi_spawn shouldn't be called without a simulator. This is a simulator only code\n"},
    {"wait", [] { zavi_wait(); }, "zavi_wait shouldn't be called without a simulator\n"},
    {"yield", [] { zavi_yield(-1); }, "zavi_yield shouldn't be called without a simulator\n"},
    {"fetch_op", [] { int32_t w = 0; zavi_fetch_op(0, &w, 0); },
     "zavi_fetch_op shouldn't be called without a simulator\n"},
    {"unlock_op", [] { int32_t w = 1; zavi_unlock_op(&w, 0); },
     "zavi_unlock_op shouldn't be called without a simulator\n"},
    {"get_num_cpus", [] { zavi_get_num_cpus(); },
     "zavi_get_num_cpus shouldn't be called without a simulator. This is a simulator only code\n"},
    {"self", [] { zavi_self(); },
     "zavi_self shouldn't be called without a simulator. This is a simulator only code\n"},
    {"suspend", [] { zavi_suspend(0); }, "zavi_suspend shouldn't be called without a simulator\n"},
    {"resume", [] { zavi_resume(0); }, "zavi_resume shouldn't be called without a simulator\n"},
    {"exit", [] { zavi_exit(0); }, "zavi_exit shouldn't be called without a simulator\n"},
    // The primitives reach their first service and stop there.
    {"lock", [] { zavi_lock_t l; zavi_lock_init(&l); zavi_lock(&l); },
     "zavi_fetch_op shouldn't be called without a simulator\n"},
    {"unlock", [] { zavi_lock_t l = {1, 0}; zavi_unlock(&l); },
     "zavi_unlock_op shouldn't be called without a simulator\n"},
    {"barrier", [] { zavi_barrier_t b; zavi_barrier_init(&b); zavi_barrier(&b, 1); },
     "zavi_fetch_op shouldn't be called without a simulator\n"},
    {"vsema", [] { zavi_sema_t s; zavi_sema_init(&s, 0); zavi_vsema(&s); },
     "zavi_fetch_op shouldn't be called without a simulator\n"},
};

TEST(NativeServices, EachStopsWithItsMessageAndStatus255) {
    for (const NativeStop &stop : kStops) {
        // All rows share one assertion, so only this name tells which row failed.
        SCOPED_TRACE(stop.name);
        // The call runs in a child process, so its exit leaves this loop free to go on to the next
        // row. A call that returns, dies by a signal or prints anything more fails the row.
        EXPECT_EXIT(stop.call(), testing::ExitedWithCode(255), testing::Eq(std::string(stop.message)));
    }
}

TEST(NativeServices, InitPseudoresetAndSysconfReturn) {
    // These run in the test process itself: one that exited would take the whole test program with
    // it, so getting past them is the check.
    zavi_init();
    zavi_pseudoreset();
    zavi_sysconf();
    // The init operations and the hooks need no service either.
    zavi_lock_t lock;
    zavi_lock_init(&lock);
    zavi_memfence(&lock);
    zavi_memfence_(&lock);
    zavi_acquire(&lock);
    zavi_release_(&lock);
    // Still the value from zavi_lock_init: zavi_acquire is a hook and does not take the lock,
    // unlike zavi_lock, which would have stopped in zavi_fetch_op.
    EXPECT_EQ(lock.locked, 0);
}

}  // namespace
