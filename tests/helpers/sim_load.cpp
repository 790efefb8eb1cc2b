// A guest for the simulator's load benchmarks (bench/sim): what costs a
// simulator more as a program grows, not as it computes.
//   sbrk N      N calls of sbrk(4096), each new page written once
//   spawn N     N started processes alive at once: each waits on a shared
//               word that main sets after the last spawn, then returns;
//               main waits for all of them
//   spawnseq N  N started processes one after another, each waited for
//               before the next is started
// It prints one line with what it did, and ends with status 0, or 1 when
// something went wrong (2 for a wrong command line).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zavi.h"

namespace {

constexpr intptr_t kPage = 4096;

// Set by main once every process of `spawn` has started; read by them.
int32_t go = 0;
// Started processes that have run, each adding one.
int32_t ran = 0;

int Sbrk(int32_t count) {
    unsigned char *first = nullptr, *last = nullptr;
    for (int32_t k = 0; k < count; ++k) {
        void *page = sbrk(kPage);
        if (page == reinterpret_cast<void *>(-1)) {
            printf("sim-load sbrk: call %d of %d refused\n", k + 1, count);
            return 1;
        }
        // A store into each page, so that the break's growth is also memory
        // the guest touches.
        static_cast<volatile unsigned char *>(page)[k % kPage] = static_cast<unsigned char>(k);
        if (!first) first = static_cast<unsigned char *>(page);
        last = static_cast<unsigned char *>(page);
    }
    // The break grew by one page a call, with nothing else taking any.
    const intptr_t span = count ? last - first + kPage : 0;
    printf("sim-load sbrk: %d pages, %ld bytes from the first to the break\n", count, static_cast<long>(span));
    return span == intptr_t{count} * kPage ? 0 : 1;
}

// The run-time's own way of waiting on a word: yield at the first failed
// read and then at every 1001st, so that a simulator running one process
// at a time lets main on without every read costing a switch.
void WaitForGo(void *) {
    for (int32_t reads = 0; !__atomic_load_n(&go, __ATOMIC_ACQUIRE); ++reads)
        if (reads % 1001 == 0) zavi_yield(-1);
    zavi_fetch_op(ZAVI_FETCH_INC, &ran, 0);
}

void Count(void *) { zavi_fetch_op(ZAVI_FETCH_INC, &ran, 0); }

int Spawn(int32_t count) {
    for (int32_t k = 0; k < count; ++k) zavi_spawn(WaitForGo, nullptr, 0);
    // None can have returned before this store.
    const int32_t early = __atomic_load_n(&ran, __ATOMIC_ACQUIRE);
    __atomic_store_n(&go, 1, __ATOMIC_RELEASE);
    for (int32_t k = 0; k < count; ++k) zavi_wait();
    printf("sim-load spawn: %d processes alive at once, %d returned after the word was set\n", count, ran - early);
    return early == 0 && ran == count ? 0 : 1;
}

int SpawnSequence(int32_t count) {
    int32_t out_of_turn = 0;
    for (int32_t k = 0; k < count; ++k) {
        zavi_spawn(Count, nullptr, 0);
        zavi_wait();
        out_of_turn += ran != k + 1;
    }
    printf("sim-load spawnseq: %d processes one after another, %d ran out of turn\n", count, out_of_turn);
    return out_of_turn == 0 && ran == count ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    char *end = nullptr;
    const long count = argc == 3 ? strtol(argv[2], &end, 10) : -1;
    if (argc != 3 || *end != 0 || count < 0 || count > 1000000) {
        fprintf(stderr, "usage: sim-load sbrk|spawn|spawnseq N (0 <= N <= 1000000)\n");
        return 2;
    }
    const int32_t n = static_cast<int32_t>(count);
    const char *mode = argv[1];
    if (!strcmp(mode, "sbrk")) return Sbrk(n);
    if (!strcmp(mode, "spawn")) return Spawn(n);
    if (!strcmp(mode, "spawnseq")) return SpawnSequence(n);
    fprintf(stderr, "sim-load: unknown mode '%s' (sbrk, spawn or spawnseq)\n", mode);
    return 2;
}
