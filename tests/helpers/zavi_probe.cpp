// Test support, never run: a small image that calls every zavi_ operation
// the factorization does not (flags, semaphores, marks, hooks and every
// twin) beside the ones it does, so that the image test finds each entry
// point, and each call, in an image linked as the simulator's would be.
#include "zavi.h"

namespace {

zavi_lock_t lock;
zavi_barrier_t barrier;
zavi_sema_t sema;
zavi_flag_t flag;

void Process(void *) {}

}  // namespace

int main(int argc, char **) {
    // The calls are made only when asked: run natively, the first service
    // would end the process.
    if (argc < 3) return 0;
    zavi_init();
    zavi_spawn(Process, nullptr, 0);
    zavi_wait();
    zavi_get_num_cpus();
    zavi_self();
    zavi_suspend(1);
    zavi_resume(1);
    zavi_pseudoreset();
    zavi_sysconf();
    zavi_lock_init(&lock);
    zavi_lock(&lock);
    zavi_unlock(&lock);
    zavi_barrier_init(&barrier);
    zavi_barrier(&barrier, 2);
    zavi_sema_init(&sema, 1);
    zavi_psema(&sema);
    zavi_vsema(&sema);
    zavi_flag_init(&flag);
    zavi_flag_set(&flag);
    zavi_flag_clear(&flag);
    zavi_flag_wait(&flag);
    zavi_memfence(&lock);
    zavi_memfence_(&lock);
    zavi_acquire(&lock);
    zavi_acquire_(&lock);
    zavi_release(&lock);
    zavi_release_(&lock);
    zavi_preevent(1);
    zavi_preevent_(1);
    zavi_postevent(1);
    zavi_postevent_(1);
    zavi_fast_sim_begin();
    zavi_fast_sim_begin_();
    zavi_fast_sim_end();
    zavi_fast_sim_end_();
    struct timeval later = {5, 0}, earlier = {4, 0}, result;
    zavi_tvsub(&result, &later, &earlier);
    zavi_simulation_mark_id(1);
    zavi_simulation_mark_id_(1);
    zavi_simulation_mark_();
    zavi_simulation_mark();
    zavi_yield(-1);
    zavi_fetch_op(ZAVI_FETCH_INC, &lock.locked, 0);
    zavi_unlock_op(&lock.locked, 0);
    zavi_exit(0);
    zavi_finish();
}
