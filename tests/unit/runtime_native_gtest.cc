// The native services: each ends the process with its fixed message and
// status 255, except init, pseudoreset and sysconf, which return, as do
// the init operations and the hooks, which need no service.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zavi.h"

namespace {

// One row of the table: a call to run in a child process, with the exit status and stderr text it
// must produce.
struct NativeStop {
    const char *name;
    // May chain several calls, as the rows that return do. Such a row passes only if every call in
    // it comes back, and a failure names the row, not the call.
    std::function<void()> call;
    // Compared with the child's whole stderr, newline included, so extra output fails the row too.
    // A primitive's row holds the text of the service it stops in: lock expects the zavi_fetch_op
    // message.
    const char *message;
    int status = 255;  // 0: the call returns, and the process ends after it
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
    // What returns natively.
    {"init, pseudoreset, sysconf", [] { zavi_init(); zavi_pseudoreset(); zavi_sysconf(); }, "", 0},
    {"init operations",
     [] {
         // The records start with indeterminate fields, so init may not depend on old contents.
         // Only the return and the silence are checked here, not the stored values.
         zavi_lock_t l;
         zavi_barrier_t b;
         zavi_sema_t s;
         zavi_flag_t f;
         zavi_lock_init(&l);
         zavi_barrier_init(&b);
         zavi_sema_init(&s, 3);
         zavi_flag_init(&f);
     },
     "", 0},
    {"ordering hooks and their twins",
     [] {
         // One valid word serves all six hooks. Its value is not read back, and no memory ordering
         // is tested.
         int32_t w = 0;
         zavi_memfence(&w);
         zavi_memfence_(&w);
         zavi_acquire(&w);
         zavi_acquire_(&w);
         zavi_release(&w);
         zavi_release_(&w);
     },
     "", 0},
    {"event and fast-simulation hooks and their twins",
     [] {
         zavi_preevent(1);
         zavi_preevent_(1);
         zavi_postevent(1);
         zavi_postevent_(1);
         zavi_fast_sim_begin();
         zavi_fast_sim_begin_();
         zavi_fast_sim_end();
         zavi_fast_sim_end_();
     },
     "", 0},
};

TEST(NativeServices, EachStopsWithItsMessageAndStatus255OrReturns) {
    for (const NativeStop &stop : kStops) {
        SCOPED_TRACE(stop.name);
        // The child is needed because a stopping service ends its process; the parent goes on to
        // the next row even after a mismatch. If the call returns, exit(0) supplies the status: a
        // service that should stop but returns gives 0 instead of 255 and fails, while a row with
        // status 0 passes only by getting that far without output.
        EXPECT_EXIT(
            {
                stop.call();
                exit(0);
            },
            testing::ExitedWithCode(stop.status), testing::Eq(std::string(stop.message)));
    }
}

}  // namespace
