// Locks, reusable barriers, semaphores and flags, built on the services
// zavi_fetch_op, zavi_unlock_op and zavi_yield alone, so that the same
// code runs under the simulator and on host threads.
//
// Every shared word is touched through std::atomic_ref: a plain read in a
// spin loop would be a data race that the compiler may hoist out of the
// loop. The services are read-modify-writes that order like
// std::memory_order_seq_cst (zavi_unlock_op like a release store); the
// orders chosen here are explained where each access is made.
#include "zavi.h"

#include <atomic>

namespace {

std::atomic_ref<int32_t> Word(int32_t &w) { return std::atomic_ref<int32_t>(w); }

// A spin-wait's failed read: the counter goes down by one, and below 0 the
// processor is given away and the counter starts again at 1000.
inline void FailedRead(int32_t &spin) {
    if (--spin < 0) {
        zavi_yield(-1);
        spin = 1000;
    }
}

}  // namespace

extern "C" {

void zavi_memfence(void *) {}
void zavi_memfence_(void *) {}
void zavi_acquire(void *) {}
void zavi_acquire_(void *) {}
void zavi_release(void *) {}
void zavi_release_(void *) {}

// Init operations run while their caller is the record's only user (or
// the caller hands the record over later through a lock, a barrier or a
// spawn), so relaxed stores are enough.
void zavi_lock_init(zavi_lock_t *lock) { Word(lock->locked).store(0, std::memory_order_relaxed); }

void zavi_lock(zavi_lock_t *lock) {
    // aux is the simulator's word; any caller may store it at any time, so
    // the store is atomic but orders nothing.
    Word(lock->aux).store(5, std::memory_order_relaxed);
    for (;;) {
        // The test-and-set is a seq_cst read-modify-write: when it finds the
        // lock free it acquires everything the last holder wrote before its
        // release store in zavi_unlock_op.
        if (zavi_fetch_op(ZAVI_FETCH_STORE, &lock->locked, 1) != 1) {
            zavi_memfence(lock);
            return;
        }
        Word(lock->aux).store(5, std::memory_order_relaxed);
        int32_t spin = 0;
        // Spin on reads, not on test-and-sets, while the lock stays held.
        // A fresh load each time; acquire so that the retry below follows it.
        while (Word(lock->locked).load(std::memory_order_acquire) == 1) FailedRead(spin);
    }
}

void zavi_unlock(zavi_lock_t *lock) {
    zavi_memfence(lock);
    Word(lock->aux).store(5, std::memory_order_relaxed);
    // zavi_unlock_op is a release store of 0: every write of the critical
    // section happens before the next holder's test-and-set that reads it.
    zavi_unlock_op(&lock->locked, 0);
}

void zavi_barrier_init(zavi_barrier_t *barrier) {
    Word(barrier->count).store(0, std::memory_order_relaxed);
    Word(barrier->sense).store(0, std::memory_order_relaxed);
}

void zavi_barrier(zavi_barrier_t *barrier, int32_t n) {
    // The caller left the previous episode by reading (or making) its flip,
    // so by coherence this read sees the current episode's sense.
    const int32_t release_value = Word(barrier->sense).load(std::memory_order_acquire) == 0 ? 1 : 0;
    // Arrival: a seq_cst increment. It releases the caller's writes, and the
    // increments of one episode form a release sequence, so the last
    // arrival's increment acquires the writes of every earlier arrival.
    if (zavi_fetch_op(ZAVI_FETCH_INC, &barrier->count, 0) == n - 1) {
        // Relaxed: the release store of sense below orders this reset before
        // any increment of the next episode, which comes only after a
        // process has acquired the flip.
        Word(barrier->count).store(0, std::memory_order_relaxed);
        // Release: hands every arrival's writes (acquired above) and the reset
        // of count to each waiter that acquires the flipped sense.
        Word(barrier->sense).store(release_value, std::memory_order_release);
        zavi_memfence(barrier);
        return;
    }
    int32_t spin = 1000;
    // Acquire: the read that sees the flip makes every write made before
    // any arrival of this episode visible to this process.
    while (Word(barrier->sense).load(std::memory_order_acquire) != release_value) FailedRead(spin);
    zavi_memfence(barrier);
}

void zavi_sema_init(zavi_sema_t *sema, int32_t count) {
    Word(sema->count).store(count, std::memory_order_relaxed);
}

void zavi_psema(zavi_sema_t *sema) {
    for (;;) {
        int32_t spin = 0;
        while (Word(sema->count).load(std::memory_order_acquire) <= 0) FailedRead(spin);
        // The seq_cst decrement acquires what the V that made the unit
        // released. Two processes may both have read the count as positive:
        // only the one whose decrement found a unit keeps it; the other gives
        // its unit back and waits again, so the count never admits more
        // processes than it had units.
        if (zavi_fetch_op(ZAVI_FETCH_DEC, &sema->count, 0) > 0) break;
        zavi_fetch_op(ZAVI_FETCH_INC, &sema->count, 0);
    }
    zavi_memfence(sema);
}

void zavi_vsema(zavi_sema_t *sema) {
    // The seq_cst increment releases the caller's writes to the P that takes
    // this unit.
    zavi_fetch_op(ZAVI_FETCH_INC, &sema->count, 0);
    zavi_memfence(sema);
}

void zavi_flag_init(zavi_flag_t *flag) {
    Word(flag->sema.count).store(0, std::memory_order_relaxed);
    Word(flag->state).store(0, std::memory_order_relaxed);
    Word(flag->lock.locked).store(0, std::memory_order_relaxed);
    Word(flag->waiters).store(0, std::memory_order_relaxed);
}

// state and waiters are read and written only while the flag's lock is
// held; the lock orders them, so their accesses are relaxed.
void zavi_flag_wait(zavi_flag_t *flag) {
    zavi_lock(&flag->lock);
    if (Word(flag->state).load(std::memory_order_relaxed) != 0) {
        zavi_unlock(&flag->lock);
        return;
    }
    Word(flag->waiters).store(Word(flag->waiters).load(std::memory_order_relaxed) + 1,
                              std::memory_order_relaxed);
    zavi_unlock(&flag->lock);
    zavi_psema(&flag->sema);
}

namespace {

void FlagStore(zavi_flag_t *flag, int32_t value) {
    zavi_lock(&flag->lock);
    Word(flag->state).store(value, std::memory_order_relaxed);
    while (Word(flag->waiters).load(std::memory_order_relaxed) != 0) {
        Word(flag->waiters).store(Word(flag->waiters).load(std::memory_order_relaxed) - 1,
                                  std::memory_order_relaxed);
        zavi_vsema(&flag->sema);
    }
    zavi_unlock(&flag->lock);
}

}  // namespace

void zavi_flag_set(zavi_flag_t *flag) { FlagStore(flag, 1); }
void zavi_flag_clear(zavi_flag_t *flag) { FlagStore(flag, 0); }

}  // extern "C"
