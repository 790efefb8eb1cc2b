// sync-bench: what the run-time's barrier and lock cost, as a program of
// the system. P processes (the caller and the P - 1 it starts) meet at R
// barrier episodes back to back; then each takes and releases one shared
// lock R times, adding one to a shared counter while it holds it; then the
// same again with the holder's clock read at each acquisition and release,
// so that each time the lock passes to another process the time from the
// release to the new holder's acquisition is known (the clock readings
// would weigh on the pairs of the part before, so they have a part of
// their own). Each process reads its own processor's clock
// (clock_gettime: natively the host's clock, in a simulator the simulated
// processor's), so one program measures the host and a model of it. A
// part lasts from the first process's start to the last one's end.
//
//   sync-bench [-p P] [-r R]      P from 1 to 64 (default 2), R from 1 to 10^7 (default 1000)
//
// It prints, each figure in nanoseconds of the clock it read:
//   sync-bench: P processes, R barrier episodes, R lock pairs each
//   barrier: R episodes in T ns: E ns an episode
//   lock: N pairs in T ns: A ns a pair; H changes of hands; counter C
//   handoff: N pairs, H changes of hands: M ns from a release to the next holder's acquisition (median; mean D); counter C
// ("no handoff" in place of the figures when the lock never changed hands;
// the median of the first 65536 gaps, since a process that was late to
// start, not the lock, makes a gap of its own and weighs on the mean; the
// gaps may be negative in a simulator whose processes run a quantum
// apart: the new holder's clock may lag behind the one that released),
// and ends with status 0, 1 when a counter lost an update, 2 for a wrong
// command line.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zavi.h"

namespace {

constexpr int32_t kMaxProcesses = 64;
// So that the pairs of all processes, the counter, fit in 31 bits.
constexpr int32_t kMaxRounds = 10000000;

int32_t P = 2;
int32_t R = 1000;

zavi_barrier_t barrier;
zavi_lock_t lock;

// Written only under the lock (or by process 0 between two barriers): the
// counter and the process that last held it, so that the pairs that took
// the lock from another process are counted apart from those that took it
// back (and the very first one); in the handoff part also the clock at the
// last release and the sum of the gaps.
struct alignas(64) Guarded {
    int32_t counter;
    int32_t last_holder;
    int32_t handoffs;
    int64_t released_at;
    int64_t gaps;
};
Guarded guarded = {0, -1, 0, 0, 0};
// The first gaps, for their median (written under the lock).
constexpr int32_t kMaxGaps = 65536;
int64_t gap[kMaxGaps];
// The lock part's figures, kept when the handoff part starts anew.
int32_t lock_counter = 0, lock_handoffs = 0;

// Each process's clock readings, on a cache line of its own: they are
// written inside the timed parts.
struct alignas(64) Readings {
    int64_t barrier_start, barrier_end, lock_start, lock_end;
};
Readings readings[kMaxProcesses];

int64_t Now() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void Work(int32_t id) {
    Readings &mine = readings[id];
    // One episode before the clock starts: every process has started and
    // has the barrier's lines in reach.
    zavi_barrier(&barrier, P);
    mine.barrier_start = Now();
    for (int32_t e = 0; e < R; ++e) zavi_barrier(&barrier, P);
    mine.barrier_end = Now();
    zavi_barrier(&barrier, P);
    mine.lock_start = Now();
    for (int32_t k = 0; k < R; ++k) {
        zavi_lock(&lock);
        ++guarded.counter;
        if (guarded.last_holder != id && guarded.last_holder != -1) ++guarded.handoffs;
        guarded.last_holder = id;
        zavi_unlock(&lock);
    }
    mine.lock_end = Now();
    zavi_barrier(&barrier, P);
    if (id == 0) {  // the others wait at the next episode
        lock_counter = guarded.counter;
        lock_handoffs = guarded.handoffs;
        guarded = Guarded{0, -1, 0, 0, 0};
    }
    zavi_barrier(&barrier, P);
    for (int32_t k = 0; k < R; ++k) {
        zavi_lock(&lock);
        const int64_t acquired = Now();
        ++guarded.counter;
        if (guarded.last_holder != id && guarded.last_holder != -1) {
            if (guarded.handoffs < kMaxGaps) gap[guarded.handoffs] = acquired - guarded.released_at;
            ++guarded.handoffs;
            guarded.gaps += acquired - guarded.released_at;
        }
        guarded.last_holder = id;
        guarded.released_at = Now();
        zavi_unlock(&lock);
    }
}

void Start(void *arg) { Work(static_cast<int32_t>(reinterpret_cast<intptr_t>(arg))); }

// From the earliest start to the latest end of one part.
int64_t Span(int64_t Readings::*start, int64_t Readings::*end) {
    int64_t first = readings[0].*start, last = readings[0].*end;
    for (int32_t id = 1; id < P; ++id) {
        if (readings[id].*start < first) first = readings[id].*start;
        if (readings[id].*end > last) last = readings[id].*end;
    }
    return last - first;
}

int CompareGaps(const void *a, const void *b) {
    const int64_t x = *static_cast<const int64_t *>(a), y = *static_cast<const int64_t *>(b);
    return (x > y) - (x < y);
}

// The median of the first `count` gaps (at least one).
double MedianGap(int32_t count) {
    const size_t n = static_cast<size_t>(count < kMaxGaps ? count : kMaxGaps);
    qsort(gap, n, sizeof gap[0], CompareGaps);
    const double upper = static_cast<double>(gap[n / 2]);
    return n % 2 ? upper : (static_cast<double>(gap[n / 2 - 1]) + upper) / 2.0;
}

bool Number(const char *text, int32_t low, int32_t high, int32_t *out) {
    char *end = nullptr;
    const long value = strtol(text, &end, 10);
    if (end == text || *end != 0 || value < low || value > high) return false;
    *out = static_cast<int32_t>(value);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    zavi_init();
    for (int i = 1; i < argc; i += 2) {
        const bool known = i + 1 < argc && ((!strcmp(argv[i], "-p") && Number(argv[i + 1], 1, kMaxProcesses, &P)) ||
                                            (!strcmp(argv[i], "-r") && Number(argv[i + 1], 1, kMaxRounds, &R)));
        if (!known) {
            fprintf(stderr, "usage: sync-bench [-p P] [-r R] (P from 1 to %d, R from 1 to %d)\n",
                    kMaxProcesses, kMaxRounds);
            return 2;
        }
    }
    zavi_barrier_init(&barrier);
    zavi_lock_init(&lock);
    for (int32_t id = 1; id < P; ++id) zavi_spawn(Start, reinterpret_cast<void *>(static_cast<intptr_t>(id)), 0);
    Work(0);
    for (int32_t id = 1; id < P; ++id) zavi_wait();

    const int64_t barrier_ns = Span(&Readings::barrier_start, &Readings::barrier_end);
    const int64_t lock_ns = Span(&Readings::lock_start, &Readings::lock_end);
    const int64_t pairs = static_cast<int64_t>(P) * R;
    printf("sync-bench: %d processes, %d barrier episodes, %d lock pairs each\n", P, R, R);
    printf("barrier: %d episodes in %lld ns: %.1f ns an episode\n", R, static_cast<long long>(barrier_ns),
           static_cast<double>(barrier_ns) / R);
    printf("lock: %lld pairs in %lld ns: %.1f ns a pair; %d changes of hands; counter %d\n",
           static_cast<long long>(pairs), static_cast<long long>(lock_ns),
           static_cast<double>(lock_ns) / static_cast<double>(pairs), lock_handoffs, lock_counter);
    printf("handoff: %lld pairs, %d changes of hands: ", static_cast<long long>(pairs), guarded.handoffs);
    if (guarded.handoffs > 0)
        printf("%.1f ns from a release to the next holder's acquisition (median; mean %.1f)",
               MedianGap(guarded.handoffs), static_cast<double>(guarded.gaps) / guarded.handoffs);
    else
        printf("no handoff");
    printf("; counter %d\n", guarded.counter);
    return lock_counter == pairs && guarded.counter == pairs ? 0 : 1;
}
