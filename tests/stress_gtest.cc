// Stress beyond the unit tests, each bounded in size: primitives with far
// more processes than cores, and many runs of the real program with random
// parameters whose factors must all be the single-process factors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "processes.h"
#include "run_program.h"
#include "zavi.h"

namespace {

int32_t Cores() { return zavi_get_num_cpus(); }

// ThreadSanitizer pays for every synchronising access in proportion to the
// number of threads, and spinning processes on many cores multiply that: a
// full-size run there takes many minutes. It checks the same code paths at
// a smaller size.
#if defined(__SANITIZE_THREAD__)
constexpr int32_t kRounds = 200;
#else
constexpr int32_t kRounds = 5000;
#endif

TEST(Stress, BarrierWithThreeTimesMoreProcessesThanCores) {
    static int32_t procs;
    procs = 3 * Cores() + 1;
    constexpr int32_t kEpisodes = kRounds;
    static zavi_barrier_t barrier;
    static std::vector<int32_t> slot[2];
    static std::atomic<int32_t> stale;
    slot[0].assign(procs, -1);
    slot[1].assign(procs, -1);
    zavi_barrier_init(&barrier);
    RunProcesses(procs, [](int32_t me) {
        for (int32_t e = 0; e < kEpisodes; ++e) {
            slot[e % 2][me] = e;  // plain: the barrier must order it
            zavi_barrier(&barrier, procs);
            for (int32_t q = 0; q < procs; q += 7)  // a sample keeps it quick
                if (slot[e % 2][(q + me) % procs] != e) stale.fetch_add(1);
        }
    });
    EXPECT_EQ(stale.load(), 0);
    EXPECT_EQ(barrier.count, 0);
    EXPECT_EQ(barrier.sense, kEpisodes % 2);
}

// Mutual exclusion, not only the final count: nobody may find another
// process inside.
TEST(Stress, LockExcludesUnderHeavyContention) {
    static int32_t procs;
    procs = 4 * Cores();
    static zavi_lock_t lock;
    static int64_t counter;  // plain: only touched under the lock
    static std::atomic<int32_t> inside, overlaps;
    zavi_lock_init(&lock);
    RunProcesses(procs, [](int32_t) {
        for (int i = 0; i < kRounds; ++i) {
            zavi_lock(&lock);
            if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
            counter = counter + 1;
            inside.fetch_sub(1);
            zavi_unlock(&lock);
        }
    });
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, static_cast<int64_t>(procs) * kRounds);
    EXPECT_EQ(lock.locked, 0);
}

TEST(Stress, SemaphoreAloneNeverAdmitsTwo) {
    static int32_t procs;
    procs = 4 * Cores();
    static zavi_sema_t sema;
    static std::atomic<int32_t> inside, overlaps;
    zavi_sema_init(&sema, 1);
    RunProcesses(procs, [](int32_t) {
        for (int i = 0; i < kRounds; ++i) {
            zavi_psema(&sema);
            if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
            inside.fetch_sub(1);
            zavi_vsema(&sema);
        }
    });
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(sema.count, 1);
}

// Random (n, P, B) from a seed that a failure names (LU_STRESS_SEED
// repeats it); the factors of each run are the factors of P = 1, B = n.
TEST(Stress, RandomRunsGiveTheSingleProcessFactors) {
    const char *seed_text = getenv("LU_STRESS_SEED");
    const unsigned seed = seed_text ? static_cast<unsigned>(strtoul(seed_text, nullptr, 10)) : 20261222u;
    std::mt19937 draw(seed);
    std::map<int, std::string> single;
    for (int run = 0; run < 24; ++run) {
        const int n = std::uniform_int_distribution<int>(1, 120)(draw);
        const int p = std::uniform_int_distribution<int>(1, 24)(draw);
        const int b = std::uniform_int_distribution<int>(1, n + 4)(draw);
        SCOPED_TRACE("seed " + std::to_string(seed) + ": lu-dump -n " + std::to_string(n) + " -p " +
                     std::to_string(p) + " -b " + std::to_string(b));
        if (!single.count(n)) {
            const Result one = RunProgram(LU_DUMP_PROGRAM, {"-n", std::to_string(n), "-p", "1", "-b", std::to_string(n)});
            ASSERT_EQ(one.status, 0);
            single[n] = one.out;
        }
        const Result r = RunProgram(LU_DUMP_PROGRAM,
                                    {"-n", std::to_string(n), "-p", std::to_string(p), "-b", std::to_string(b)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.size(), static_cast<size_t>(n) * n * 8);
        EXPECT_TRUE(r.out == single[n]) << "the factors differ";
    }
}

}  // namespace
