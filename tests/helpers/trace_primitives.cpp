// Test support: a run of three host processes that waits in every kind of
// primitive and makes every kind of mark, for the timeline's tests
// (ZAVI_TRACE). Each started process takes the lock, meets the others at
// the barrier, takes a unit of the semaphore that main makes after the
// barrier, waits at the flag that main sets, and meets them again; main
// marks, joins both and ends with 0.
#include <stdio.h>

#include "zavi.h"

namespace {

constexpr int32_t kProcesses = 3;
zavi_lock_t lock;
zavi_barrier_t barrier;
zavi_sema_t sema;
zavi_flag_t flag;

void Started(void *) {
    zavi_lock(&lock);
    zavi_unlock(&lock);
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
    zavi_lock(&lock);
    zavi_unlock(&lock);
    zavi_barrier(&barrier, kProcesses);
    for (int32_t k = 1; k < kProcesses; ++k) zavi_vsema(&sema);
    zavi_flag_set(&flag);
    zavi_barrier(&barrier, kProcesses);
    zavi_simulation_mark();
    zavi_simulation_mark_id(7);
    zavi_simulation_mark_id(7);
    for (int32_t k = 1; k < kProcesses; ++k) zavi_wait();
    printf("trace-primitives: done\n");
    return 0;
}
