// Test support, a guest for the simulator: P processes (argv[1]) run the
// primitives under contention for argv[2] rounds and check their promises
// from inside: the lock excludes, no process leaves a barrier episode
// before all have arrived, the semaphore admits no more than its units,
// and every waiter on a flag comes back from each set and each clear. It
// prints "primitives: OK" or what broke, with status 0 or 1.
#include <stdio.h>
#include <stdlib.h>

#include "zavi.h"

namespace {

int32_t P = 4, rounds = 50;
zavi_lock_t lock;
zavi_barrier_t barrier;
zavi_sema_t sema;
zavi_flag_t flag;
int32_t counter = 0, holder = -1, inside = 0, most_inside = 0, released = 0;
int32_t arrived[64];
int32_t failures = 0;
int32_t next_id = 0;

constexpr int32_t kUnits = 2;

void Failure(const char *what, int32_t id) {
    zavi_fetch_op(ZAVI_FETCH_INC, &failures, 0);
    fprintf(stderr, "primitives: process %d: %s\n", id, what);
}

// Work long enough that a small quantum switches inside it.
void Busy(int32_t steps) {
    for (int32_t k = 0; k < steps; ++k) asm volatile("");
}

void Worker(int32_t id) {
    for (int32_t r = 0; r < rounds; ++r) {
        zavi_lock(&lock);
        if (holder != -1) Failure("took a lock that another process held", id);
        holder = id;
        const int32_t seen = counter;
        Busy(r % 7);
        counter = seen + 1;
        holder = -1;
        zavi_unlock(&lock);
    }
    for (int32_t e = 1; e <= rounds; ++e) {
        arrived[id] = e;
        Busy((e + id) % 5);
        zavi_barrier(&barrier, P);
        for (int32_t j = 0; j < P; ++j)
            if (arrived[j] < e) Failure("left a barrier episode before every process had arrived", id);
        zavi_barrier(&barrier, P);
    }
    for (int32_t r = 0; r < rounds; ++r) {
        zavi_psema(&sema);
        const int32_t now = zavi_fetch_op(ZAVI_FETCH_INC, &inside, 0) + 1;
        if (now > kUnits) Failure("passed a semaphore that had no unit left", id);
        if (now > most_inside) most_inside = now;
        Busy(r % 3);
        zavi_fetch_op(ZAVI_FETCH_DEC, &inside, 0);
        zavi_vsema(&sema);
    }
    zavi_barrier(&barrier, P);
    // Flags: process 0 sets and clears in turn once all others wait.
    for (int32_t r = 0; r < rounds; ++r) {
        if (id == 0) {
            for (;;) {
                zavi_lock(&flag.lock);
                const int32_t waiting = flag.waiters;
                zavi_unlock(&flag.lock);
                if (waiting == P - 1) break;
                zavi_yield(-1);
            }
            r % 2 ? zavi_flag_clear(&flag) : zavi_flag_set(&flag);
            if (r % 2 == 0) zavi_flag_clear(&flag);  // clear again, with no waiter, for the next round
        } else {
            zavi_flag_wait(&flag);
            zavi_fetch_op(ZAVI_FETCH_INC, &released, 0);
        }
        zavi_barrier(&barrier, P);
    }
}

void Start(void *) {
    zavi_lock(&lock);
    const int32_t id = next_id++;
    zavi_unlock(&lock);
    Worker(id);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1) P = atoi(argv[1]);
    if (argc > 2) rounds = atoi(argv[2]);
    if (P < 2 || P > 64 || rounds < 1) return 2;
    zavi_lock_init(&lock);
    zavi_barrier_init(&barrier);
    zavi_sema_init(&sema, kUnits);
    zavi_flag_init(&flag);
    for (int32_t i = 1; i < P; ++i) zavi_spawn(Start, nullptr, 0);
    Start(nullptr);
    for (int32_t i = 1; i < P; ++i) zavi_wait();
    if (counter != P * rounds) Failure("lost an update made under the lock", 0);
    if (released != (P - 1) * rounds) Failure("a flag waiter was not released", 0);
    if (most_inside < 1) Failure("no process passed the semaphore", 0);
    if (failures) return 1;
    printf("primitives: OK (%d processes, %d rounds, at most %d inside the semaphore)\n", P, rounds, most_inside);
    return 0;
}
