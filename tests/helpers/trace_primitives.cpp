// Test support: a run of three host processes that waits in every kind of
// primitive and makes every kind of mark, for the timeline's tests
// (ZAVI_TRACE). Each started process takes the lock (and a number under it,
// as lu numbers its processes), meets the others at the barrier, takes a
// unit of the semaphore that main makes after the barrier, waits at the flag
// that main sets, and meets them again; main marks, joins both, prints which
// process took which number and ends with 0.
#include <stdio.h>

#include "zavi.h"

namespace {

constexpr int32_t kProcesses = 3;
zavi_lock_t lock;
zavi_barrier_t barrier;
zavi_sema_t sema;
zavi_flag_t flag;
int32_t numbered = 0;
int32_t process_of[kProcesses];  // by number

void TakeNumber() {
    zavi_lock(&lock);
    process_of[numbered++] = zavi_self();
    zavi_unlock(&lock);
}

void Started(void *) {
    TakeNumber();
    zavi_barrier(&barrier, kProcesses);
    zavi_psema(&sema);
    zavi_flag_wait(&flag);
    zavi_barrier(&barrier, kProcesses);
}

}  // namespace

int main() {
    zavi_lock_init(&lock);
    zavi_barrier_init(&barrier);
    zavi_sema_init(&sema, 0);
    zavi_flag_init(&flag);
    for (int32_t k = 1; k < kProcesses; ++k) zavi_spawn(Started, nullptr, 0);
    TakeNumber();
    zavi_barrier(&barrier, kProcesses);
    for (int32_t k = 1; k < kProcesses; ++k) zavi_vsema(&sema);
    zavi_flag_set(&flag);
    zavi_barrier(&barrier, kProcesses);
    zavi_simulation_mark();
    zavi_simulation_mark_id(7);
    zavi_simulation_mark_id(7);
    for (int32_t k = 1; k < kProcesses; ++k) zavi_wait();
    for (int32_t k = 0; k < kProcesses; ++k) printf("trace-primitives: number %d is process %d\n", k, process_of[k]);
    printf("trace-primitives: done\n");
    return 0;
}
