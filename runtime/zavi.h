// The run-time interface library: every zavi_ operation and record.
//
// The program reaches its simulator through these operations. The
// services (spawn, wait, yield, fetch-and-op, unlock-op and the ones the
// program never calls) are defined twice: natively (zavi_native.cpp),
// where init, pseudoreset and sysconf return and every other one ends the
// process, and on host threads (host/). Everything else (locks, barriers,
// semaphores, flags, marks, hooks) is one body for both and is built on
// those services alone. Every operation is an entry point of its own
// (zavi_entry.h).
#ifndef ZAVI_H
#define ZAVI_H

#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Records: 32-bit words, in this order, shared by every process. A record
// must not move or be copied while a process uses it.
typedef struct {
    int32_t locked;  // 1 while held, 0 when free
    int32_t aux;     // 5 is stored by lock and unlock; the simulator's word
} zavi_lock_t;

typedef struct {
    int32_t sense;  // flipped by the last arrival of each episode
    int32_t count;  // arrivals in the current episode
} zavi_barrier_t;

typedef struct {
    int32_t count;  // units available
} zavi_sema_t;

typedef struct {
    int32_t state;    // 0 clear, set otherwise
    int32_t waiters;  // counted waiters not yet through: each adds itself
                      // under lock, and takes itself off once past sema
    zavi_lock_t lock; // guards state and waiters
    zavi_sema_t sema; // the waiters block here
} zavi_flag_t;

// zavi_fetch_op codes.
enum { ZAVI_FETCH_INC = 0, ZAVI_FETCH_DEC = 1, ZAVI_FETCH_STORE = 2 };

// Simulator services.
//
// Ordering contract, on which the primitives build: zavi_fetch_op is one
// atomic read-modify-write of its word that orders like a sequentially
// consistent one (it acquires what the word's earlier writers released and
// releases the caller's own writes); zavi_unlock_op is an atomic store
// that releases (everything the caller wrote before it is visible to the
// process whose zavi_fetch_op reads the 0 it stored). zavi_spawn releases
// the caller's writes to the new process; the zavi_wait that sees a
// process end acquires all that process wrote. Plain loads and stores of
// shared words are atomic word accesses without order of their own.
void    zavi_init(void);
int32_t zavi_spawn(void (*entry)(void *), void *arg, int32_t flags);  // id of the new process
int32_t zavi_wait(void);                                              // id of the one that ended
void    zavi_yield(int32_t id);
int32_t zavi_fetch_op(int32_t op, int32_t *addr, int32_t val);        // the word's old value
void    zavi_unlock_op(int32_t *addr, int32_t val);
int32_t zavi_get_num_cpus(void);
int32_t zavi_self(void);
void    zavi_suspend(int32_t id);
void    zavi_resume(int32_t id);
void    zavi_exit(int32_t status);
void    zavi_pseudoreset(void);
void    zavi_sysconf(void);

// Ordering points and acquire/release hints: empty in every build; a
// simulator gives them their meaning. Each twin is the same operation.
void zavi_memfence(void *addr);
void zavi_memfence_(void *addr);
void zavi_acquire(void *addr);
void zavi_acquire_(void *addr);
void zavi_release(void *addr);
void zavi_release_(void *addr);

// Synchronisation primitives.
void zavi_lock_init(zavi_lock_t *lock);
void zavi_lock(zavi_lock_t *lock);
void zavi_unlock(zavi_lock_t *lock);
void zavi_barrier_init(zavi_barrier_t *barrier);
void zavi_barrier(zavi_barrier_t *barrier, int32_t n);
void zavi_sema_init(zavi_sema_t *sema, int32_t count);
void zavi_psema(zavi_sema_t *sema);
void zavi_vsema(zavi_sema_t *sema);
void zavi_flag_init(zavi_flag_t *flag);
void zavi_flag_wait(zavi_flag_t *flag);
void zavi_flag_set(zavi_flag_t *flag);
void zavi_flag_clear(zavi_flag_t *flag);

// Simulation markers, hooks and the time-value subtraction.
void zavi_simulation_mark(void);
void zavi_simulation_mark_(void);
void zavi_simulation_mark_id(int32_t id);
void zavi_simulation_mark_id_(int32_t id);
void zavi_finish(void);
void zavi_tvsub(struct timeval *result, struct timeval *later, struct timeval *earlier);
void zavi_preevent(int32_t event);
void zavi_preevent_(int32_t event);
void zavi_postevent(int32_t event);
void zavi_postevent_(int32_t event);
void zavi_fast_sim_begin(void);
void zavi_fast_sim_begin_(void);
void zavi_fast_sim_end(void);
void zavi_fast_sim_end_(void);

#ifdef __cplusplus
}
#endif

#endif
