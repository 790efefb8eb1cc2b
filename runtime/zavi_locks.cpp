// Locks, reusable barriers, semaphores and flags, built on the services
// zavi_fetch_op, zavi_unlock_op and zavi_yield alone, so that the same
// code runs under the simulator and on host threads; and the ordering
// hooks zavi_memfence, zavi_acquire and zavi_release with their twins.
//
// Memory order. Every shared word is touched through std::atomic_ref: a
// plain read in a spin loop would be a data race that the compiler may
// hoist out of the loop. Spin reads are relaxed, so that the image spins
// on plain loads. The ordering that the callers rely on (what a process
// wrote before an unlock or a barrier arrival is visible to the next
// holder and to everyone leaving the barrier) is made at the points that
// zavi_memfence marks, each explained where it is made: the services are
// read-modify-writes that order like std::memory_order_seq_cst
// (zavi_unlock_op like a release store), and a wait that ends on a plain
// read ends with one acquire load of the word it spun on. One acquire per
// wait, not per read, and one ThreadSanitizer sees (GCC's build of it does
// not model stand-alone fences).
//
// The wait points (zavi_wait_points.h) say where each wait begins and ends
// for the host run-time's timeline; in every other build they are nothing.
#include <atomic>

#include "zavi.h"
#include "zavi_entry.h"
#include "zavi_wait_points.h"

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

// The ordering points: nothing natively; a simulator gives them the
// meaning it models. Each is a call of its own in every build.
ZAVI_ENTRY void zavi_memfence(void *) {}
ZAVI_ENTRY void zavi_acquire(void *) {}
ZAVI_ENTRY void zavi_release(void *) {}
ZAVI_TWIN(zavi_memfence_, zavi_memfence, (void *));
ZAVI_TWIN(zavi_acquire_, zavi_acquire, (void *));
ZAVI_TWIN(zavi_release_, zavi_release, (void *));

// Init operations run while their caller is the record's only user (or
// the caller hands the record over later through a lock, a barrier or a
// spawn), so relaxed stores are enough.
ZAVI_ENTRY void zavi_lock_init(zavi_lock_t *lock) { Word(lock->locked).store(0, std::memory_order_relaxed); }

ZAVI_ENTRY void zavi_lock(zavi_lock_t *lock) {
    ZAVI_WAIT_ARRIVE(ZAVI_TRACE_LOCK);
    // aux is the simulator's word; any caller may store it at any time, so
    // the store is atomic but orders nothing.
    Word(lock->aux).store(5, std::memory_order_relaxed);
    for (;;) {
        // The test-and-set is a seq_cst read-modify-write: when it finds the
        // lock free it acquires everything the last holder wrote before its
        // release store in zavi_unlock_op. That is the acquisition, and the
        // fence point follows it.
        if (zavi_fetch_op(ZAVI_FETCH_STORE, &lock->locked, 1) != 1) {
            zavi_memfence(lock);
            ZAVI_WAIT_RELEASE(ZAVI_TRACE_LOCK);
            return;
        }
        Word(lock->aux).store(5, std::memory_order_relaxed);
        int32_t spin = 0;
        // Spin on reads, not on test-and-sets, while the lock stays held. A
        // fresh relaxed load each time: the read only says when to try
        // again, the test-and-set that follows it orders.
        while (Word(lock->locked).load(std::memory_order_relaxed) == 1) FailedRead(spin);
    }
}

ZAVI_ENTRY void zavi_unlock(zavi_lock_t *lock) {
    // The fence point before the release.
    zavi_memfence(lock);
    Word(lock->aux).store(5, std::memory_order_relaxed);
    // zavi_unlock_op is a release store of 0: every write of the critical
    // section happens before the next holder's test-and-set that reads it.
    zavi_unlock_op(&lock->locked, 0);
}

ZAVI_ENTRY void zavi_barrier_init(zavi_barrier_t *barrier) {
    Word(barrier->count).store(0, std::memory_order_relaxed);
    Word(barrier->sense).store(0, std::memory_order_relaxed);
}

ZAVI_ENTRY void zavi_barrier(zavi_barrier_t *barrier, int32_t n) {
    ZAVI_WAIT_ARRIVE(ZAVI_TRACE_BARRIER);
    // The caller left the previous episode by reading (or making) its flip,
    // so by coherence this read sees the current episode's sense. Relaxed:
    // it orders nothing, the arrival below does.
    const int32_t release_value = Word(barrier->sense).load(std::memory_order_relaxed) == 0 ? 1 : 0;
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
        ZAVI_BARRIER_RELEASE(barrier, 1);
        return;
    }
    int32_t spin = 1000;
    while (Word(barrier->sense).load(std::memory_order_relaxed) != release_value) FailedRead(spin);
    // Acquire, once the flip has been seen: sense changes again only when
    // this process has arrived at the next episode, so this load reads the
    // flip itself, and every write made before any arrival of this episode
    // is visible from here on.
    (void)Word(barrier->sense).load(std::memory_order_acquire);
    zavi_memfence(barrier);
    ZAVI_BARRIER_RELEASE(barrier, 0);
}

ZAVI_ENTRY void zavi_sema_init(zavi_sema_t *sema, int32_t count) {
    Word(sema->count).store(count, std::memory_order_relaxed);
}

ZAVI_ENTRY void zavi_psema(zavi_sema_t *sema) {
    ZAVI_WAIT_ARRIVE(ZAVI_TRACE_SEMA);
    for (;;) {
        int32_t spin = 0;
        // Relaxed: the decrement below is the acquisition.
        while (Word(sema->count).load(std::memory_order_relaxed) <= 0) FailedRead(spin);
        // The seq_cst decrement acquires what the V that made the unit
        // released. Two processes may both have read the count as positive:
        // only the one whose decrement found a unit keeps it; the other gives
        // its unit back and waits again, so the count never admits more
        // processes than it had units.
        if (zavi_fetch_op(ZAVI_FETCH_DEC, &sema->count, 0) > 0) break;
        zavi_fetch_op(ZAVI_FETCH_INC, &sema->count, 0);
    }
    zavi_memfence(sema);
    ZAVI_WAIT_RELEASE(ZAVI_TRACE_SEMA);
}

ZAVI_ENTRY void zavi_vsema(zavi_sema_t *sema) {
    // The seq_cst increment releases the caller's writes to the P that takes
    // this unit.
    zavi_fetch_op(ZAVI_FETCH_INC, &sema->count, 0);
    zavi_memfence(sema);
}

ZAVI_ENTRY void zavi_flag_init(zavi_flag_t *flag) {
    Word(flag->sema.count).store(0, std::memory_order_relaxed);
    Word(flag->state).store(0, std::memory_order_relaxed);
    Word(flag->lock.locked).store(0, std::memory_order_relaxed);
    Word(flag->waiters).store(0, std::memory_order_relaxed);
}

// state is read and written only while the flag's lock is held, and
// waiters grows only then; the lock orders them, so their plain accesses
// are relaxed. A waiter that a set or clear released takes waiters down
// itself, once it is through P, with an atomic decrement, while the set or
// clear that released it still holds the lock and waits for exactly that.
ZAVI_ENTRY void zavi_flag_wait(zavi_flag_t *flag) {
    ZAVI_WAIT_ARRIVE(ZAVI_TRACE_FLAG);
    zavi_lock(&flag->lock);
    if (Word(flag->state).load(std::memory_order_relaxed) != 0) {
        zavi_unlock(&flag->lock);
        ZAVI_WAIT_RELEASE(ZAVI_TRACE_FLAG);
        return;
    }
    Word(flag->waiters).store(Word(flag->waiters).load(std::memory_order_relaxed) + 1,
                              std::memory_order_relaxed);
    zavi_unlock(&flag->lock);
    zavi_psema(&flag->sema);
    zavi_fetch_op(ZAVI_FETCH_DEC, &flag->waiters, 0);
    ZAVI_WAIT_RELEASE(ZAVI_TRACE_FLAG);
}

namespace {

// The set or clear keeps the lock until every waiter it released is
// through P. So no process can start waiting while a unit of this release
// is still on its way to the waiter it was meant for: a newcomer could take
// it, leaving that waiter blocked until some later set or clear.
// Inlined into both entry points, so that each calls the primitives itself.
inline __attribute__((always_inline)) void FlagStore(zavi_flag_t *flag, int32_t value) {
    zavi_lock(&flag->lock);
    Word(flag->state).store(value, std::memory_order_relaxed);
    const int32_t released = Word(flag->waiters).load(std::memory_order_relaxed);
    for (int32_t k = 0; k < released; ++k) zavi_vsema(&flag->sema);
    int32_t spin = 0;
    while (Word(flag->waiters).load(std::memory_order_relaxed) != 0) FailedRead(spin);
    // Acquire, once the count has reached 0: the waiters' decrements are
    // read-modify-writes, so this load, reading the last of them, acquires
    // all of them, and every released waiter's last step on the record
    // happens before this set or clear returns. The caller may then reuse
    // the record with plain accesses.
    (void)Word(flag->waiters).load(std::memory_order_acquire);
    zavi_unlock(&flag->lock);
}

}  // namespace

ZAVI_ENTRY void zavi_flag_set(zavi_flag_t *flag) { FlagStore(flag, 1); }
ZAVI_ENTRY void zavi_flag_clear(zavi_flag_t *flag) { FlagStore(flag, 0); }

}  // extern "C"
