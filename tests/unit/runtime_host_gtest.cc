// The host run-time: its services on threads, and the primitives running
// on them with real contention. Every wait is bounded by the test alarm.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "processes.h"
#include "zavi.h"

namespace {

TEST(HostServices, FetchOpCodesReturnTheOldValue) {
    int32_t word = 7;
    EXPECT_EQ(zavi_fetch_op(ZAVI_FETCH_INC, &word, 0), 7);
    EXPECT_EQ(word, 8);
    EXPECT_EQ(zavi_fetch_op(ZAVI_FETCH_DEC, &word, 0), 8);
    EXPECT_EQ(word, 7);
    EXPECT_EQ(zavi_fetch_op(ZAVI_FETCH_STORE, &word, 1), 7);
    EXPECT_EQ(word, 1);
    zavi_unlock_op(&word, 0);
    EXPECT_EQ(word, 0);
}

TEST(HostServices, UnknownFetchCodeEndsTheRun) {
    int32_t word = 0;
    EXPECT_EXIT(zavi_fetch_op(3, &word, 0), testing::ExitedWithCode(255),
                testing::Eq(std::string("zavi_fetch_op: unknown operation code 3\n")));
}

TEST(HostServices, WaitWithNothingStartedEndsTheRun) {
    EXPECT_EXIT(zavi_wait(), testing::ExitedWithCode(255),
                testing::Eq(std::string("zavi_wait: no started process left to wait for\n")));
}

std::atomic<int32_t> seen_self[16];
int32_t stored[16];

TEST(HostServices, SpawnedProcessesGetDistinctIdsAndEachIsWaitedForOnce) {
    std::set<int32_t> spawned;
    for (int32_t i = 0; i < 16; ++i) {
        const int32_t id = zavi_spawn(
            [](void *p) {
                const auto slot = reinterpret_cast<intptr_t>(p);
                seen_self[slot].store(zavi_self());
                stored[slot] = static_cast<int32_t>(slot) * 3;  // plain: the wait orders it
            },
            reinterpret_cast<void *>(static_cast<intptr_t>(i)), 0);
        EXPECT_GT(id, 0);
        spawned.insert(id);
    }
    EXPECT_EQ(spawned.size(), 16u);
    std::set<int32_t> waited;
    for (int32_t i = 0; i < 16; ++i) waited.insert(zavi_wait());
    EXPECT_EQ(waited, spawned);
    std::set<int32_t> selves;
    for (int32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(stored[i], i * 3);
        selves.insert(seen_self[i].load());
    }
    EXPECT_EQ(selves, spawned);
    EXPECT_EQ(zavi_self(), 0);
}

TEST(HostServices, NumberOfCpusIsTheOnlineProcessors) {
    EXPECT_EQ(zavi_get_num_cpus(), static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
}

TEST(HostServices, ResumeBeforeSuspendIsKept) {
    zavi_resume(0);
    zavi_suspend(0);  // returns at once: the resume came first
    RunProcesses(1, [](int32_t) {
        const int32_t self = zavi_self();
        zavi_resume(self);
        zavi_suspend(self);
    });
    EXPECT_EXIT(zavi_suspend(5), testing::ExitedWithCode(255),
                testing::Eq(std::string("zavi_suspend: process 5 can only suspend itself\n")));
}

// With ZAVI_HOST_PIN=1 each process of a run that fits the allowed
// processors runs on one processor of its own, and main may run anywhere
// again once the run is over. Run in a child, so that the setting and the
// affinity stay there; it reports on stderr and ends with 0.
std::atomic<int32_t> cpu_of[4], mask_size[4];
zavi_barrier_t placed_barrier;
int32_t placed_procs;

void RecordPlacement(int32_t slot) {
    cpu_set_t mine;
    pthread_getaffinity_np(pthread_self(), sizeof mine, &mine);
    mask_size[slot] = CPU_COUNT(&mine);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &mine)) cpu_of[slot] = c;
    zavi_barrier(&placed_barrier, placed_procs);  // all placed before any leaves
}

void PlaceAndReport(int32_t procs, int allowed_count) {
    setenv("ZAVI_HOST_PIN", "1", 1);
    placed_procs = procs;
    zavi_barrier_init(&placed_barrier);
    int32_t slots[4] = {0, 1, 2, 3};
    for (int32_t i = 1; i < procs; ++i)
        zavi_spawn([](void *p) { RecordPlacement(*static_cast<int32_t *>(p)); }, &slots[i], 0);
    RecordPlacement(0);
    for (int32_t i = 1; i < procs; ++i) zavi_wait();
    std::set<int32_t> distinct;
    bool ok = true;
    for (int32_t i = 0; i < procs; ++i) {
        ok = ok && mask_size[i] == 1;
        distinct.insert(cpu_of[i]);
    }
    cpu_set_t after;
    sched_getaffinity(0, sizeof after, &after);
    ok = ok && static_cast<int32_t>(distinct.size()) == procs && CPU_COUNT(&after) == allowed_count;
    fprintf(stderr, ok ? "placed\n" : "not placed\n");
    exit(0);
}

TEST(HostServices, PinningGivesEachProcessItsOwnProcessor) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const int cpus = CPU_COUNT(&allowed);
    if (cpus < 2) GTEST_SKIP() << "one allowed processor: nothing to place";
    EXPECT_EXIT(PlaceAndReport(cpus < 4 ? cpus : 4, cpus), testing::ExitedWithCode(0),
                testing::Eq(std::string("placed\n")));
}

TEST(HostServices, ExitEndsAStartedProcessLikeAReturn) {
    static int32_t reached = 0;
    RunProcesses(2, [](int32_t) {
        zavi_exit(0);
        std::atomic_ref<int32_t>(reached).store(1);
    });
    EXPECT_EQ(reached, 0);
}

// The primitives under contention, each over a table of sizes: a few
// processes with many rounds, and three to four times more processes than
// cores with fewer. ThreadSanitizer pays for every synchronising access in
// proportion to the number of threads, so it checks the same paths with
// fewer rounds.
#if defined(__SANITIZE_THREAD__)
constexpr int32_t kRoundScale = 25;
#else
constexpr int32_t kRoundScale = 1;
#endif

struct Contention {
    int32_t procs, rounds;
};

int32_t Cores() { return zavi_get_num_cpus(); }

// Mutual exclusion, not only the final count: nobody may find another
// process inside.
TEST(HostPrimitives, LockExcludesUnderContention) {
    const Contention sizes[] = {{8, 20000}, {4 * Cores(), 5000}};
    for (const Contention &size : sizes) {
        SCOPED_TRACE(size.procs);
        static zavi_lock_t lock;
        static int64_t counter;  // plain: only touched under the lock
        static std::atomic<int32_t> inside, overlaps;
        static int32_t rounds;
        zavi_lock_init(&lock);
        counter = 0;
        overlaps = 0;
        rounds = size.rounds / kRoundScale;
        RunProcesses(size.procs, [](int32_t) {
            for (int32_t i = 0; i < rounds; ++i) {
                zavi_lock(&lock);
                if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                counter = counter + 1;
                inside.fetch_sub(1);
                zavi_unlock(&lock);
            }
        });
        EXPECT_EQ(overlaps.load(), 0);
        EXPECT_EQ(counter, static_cast<int64_t>(size.procs) * rounds);
        EXPECT_EQ(lock.locked, 0);
        EXPECT_EQ(lock.aux, 5);
    }
}

// Each process writes its episode number into its slot of the episode's
// parity before it arrives and checks the others' slots after it leaves
// (a sample of them when there are many): a process that left before all
// had arrived, or a barrier that does not order memory, shows a stale
// number (and a data race under TSan).
TEST(HostPrimitives, BarrierHoldsEveryEpisodeUntilAllHaveArrived) {
    std::vector<Contention> sizes;
    for (int32_t procs = 2; procs <= 8; ++procs) sizes.push_back({procs, 10000});
    sizes.push_back({3 * Cores() + 1, 5000});
    for (const Contention &size : sizes) {
        SCOPED_TRACE(size.procs);
        static zavi_barrier_t barrier;
        static std::vector<int32_t> slot[2];
        static std::atomic<int32_t> stale;
        static int32_t procs, episodes, stride;
        procs = size.procs;
        episodes = size.rounds / kRoundScale;
        stride = procs > 8 ? 7 : 1;
        slot[0].assign(procs, -1);
        slot[1].assign(procs, -1);
        zavi_barrier_init(&barrier);
        stale = 0;
        RunProcesses(procs, [](int32_t me) {
            for (int32_t e = 0; e < episodes; ++e) {
                slot[e % 2][me] = e;  // plain: the barrier must order it
                zavi_barrier(&barrier, procs);
                for (int32_t q = 0; q < procs; q += stride)
                    if (slot[e % 2][(q + me) % procs] != e) stale.fetch_add(1);
            }
        });
        EXPECT_EQ(stale.load(), 0);
        EXPECT_EQ(barrier.sense, episodes % 2);
        EXPECT_EQ(barrier.count, 0);
    }
}

TEST(HostPrimitives, SemaphoreNeverAdmitsMoreThanItsUnits) {
    const struct {
        int32_t units;
        Contention size;
    } rows[] = {{3, {8, 3000}}, {1, {4 * Cores(), 5000}}};
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << row.units << " units, " << row.size.procs << " processes");
        static zavi_sema_t sema;
        static std::atomic<int32_t> inside, most;
        static int32_t rounds;
        zavi_sema_init(&sema, row.units);
        inside = 0;
        most = 0;
        rounds = row.size.rounds / kRoundScale;
        RunProcesses(row.size.procs, [](int32_t) {
            for (int32_t i = 0; i < rounds; ++i) {
                zavi_psema(&sema);
                const int32_t now = inside.fetch_add(1) + 1;
                int32_t seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {}
                inside.fetch_sub(1);
                zavi_vsema(&sema);
            }
        });
        EXPECT_LE(most.load(), row.units);
        EXPECT_GE(most.load(), 1);
        EXPECT_EQ(sema.count, row.units);
    }
}

int32_t FlagWaiters(zavi_flag_t *flag) {
    zavi_lock(&flag->lock);
    const int32_t waiters = flag->waiters;
    zavi_unlock(&flag->lock);
    return waiters;
}

TEST(HostPrimitives, SetAndClearEachReleaseAllWaiters) {
    constexpr int32_t kWaiters = 6;
    for (const bool set : {true, false}) {
        SCOPED_TRACE(set ? "set" : "clear");
        static zavi_flag_t flag;
        static std::atomic<int32_t> released;
        zavi_flag_init(&flag);
        released = 0;
        std::vector<int32_t> index(kWaiters);
        for (int32_t i = 0; i < kWaiters; ++i)
            zavi_spawn([](void *) { zavi_flag_wait(&flag); released.fetch_add(1); }, &index[i], 0);
        while (FlagWaiters(&flag) < kWaiters) zavi_yield(-1);
        EXPECT_EQ(released.load(), 0);
        set ? zavi_flag_set(&flag) : zavi_flag_clear(&flag);
        for (int32_t i = 0; i < kWaiters; ++i) zavi_wait();
        EXPECT_EQ(released.load(), kWaiters);
        EXPECT_EQ(flag.waiters, 0);
        EXPECT_EQ(flag.sema.count, 0);
    }
}

TEST(HostPrimitives, WaitOnASetFlagReturnsAtOnce) {
    zavi_flag_t flag;
    zavi_flag_init(&flag);
    zavi_flag_set(&flag);
    RunProcesses(4, [&flag](int32_t) { zavi_flag_wait(&flag); });
    EXPECT_EQ(flag.waiters, 0);
    EXPECT_EQ(flag.sema.count, 0);
}

// A set returns only once the waiters it released have made their last
// step on the record, so the caller may reuse the record with plain
// accesses at once (ThreadSanitizer judges the order).
TEST(HostPrimitives, FlagSetAndClearReturnAfterTheirWaitersLastSteps) {
    constexpr int32_t kWaiters = 4;
    for (const bool set : {true, false}) {
        SCOPED_TRACE(set ? "set" : "clear");
        static zavi_flag_t *flag;
        flag = new zavi_flag_t;
        zavi_flag_init(flag);
        for (int32_t i = 0; i < kWaiters; ++i) zavi_spawn([](void *) { zavi_flag_wait(flag); }, nullptr, 0);
        while (FlagWaiters(flag) < kWaiters) zavi_yield(-1);
        set ? zavi_flag_set(flag) : zavi_flag_clear(flag);
        // Plain reuse while the released processes may still be running.
        *flag = zavi_flag_t{};
        EXPECT_EQ(flag->waiters, 0);
        delete flag;
        for (int32_t i = 0; i < kWaiters; ++i) zavi_wait();
    }
}

// Waiters that wait again as soon as they return, and a releaser that sets
// and clears over and over: release r (from 1) is a set when r is a
// multiple of 4, else a clear, so that most releases find blocked waiters
// whose next wait blocks again. A waiter notes the last release finished
// before it began to wait. If no release has begun since when it returns,
// none can have counted it, so it may only have found the flag set: a
// return after a clear (or before any release) took a unit that a release
// made for another waiter.
TEST(HostPrimitives, FlagReleasesOnlyTheWaitersItCounted) {
    for (const int32_t waiters : {2, 6, 45}) {
        SCOPED_TRACE(waiters);
        static zavi_flag_t flag;
        static std::atomic<int32_t> started, finished, stolen, returns;
        static std::atomic<bool> stop;
        zavi_flag_init(&flag);
        started = finished = stolen = returns = 0;
        stop = false;
        for (int32_t i = 0; i < waiters; ++i)
            zavi_spawn(
                [](void *) {
                    while (!stop.load()) {
                        const int32_t before = finished.load();
                        zavi_flag_wait(&flag);
                        if (started.load() == before && before % 4 != 0) stolen.fetch_add(1);
                        returns.fetch_add(1);
                    }
                },
                nullptr, 0);
        constexpr int32_t kReleases = 2000;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool late = false;
        for (int32_t r = 1; r <= kReleases && !late; ++r) {
            // While the flag is clear, a release waits for a blocked waiter
            // to count; after a set every wait passes, so none would come.
            if ((r - 1) % 4 != 0 || r == 1)
                while (FlagWaiters(&flag) == 0 && !(late = std::chrono::steady_clock::now() > deadline))
                    zavi_yield(-1);
            started.store(r);
            r % 4 == 0 ? zavi_flag_set(&flag) : zavi_flag_clear(&flag);
            finished.store(r);
        }
        EXPECT_FALSE(late) << "no waiter blocked for a minute";
        // The last release is a set: every waiter still blocked returns,
        // and every later wait passes at once.
        stop.store(true);
        started.store(4 * kReleases);
        zavi_flag_set(&flag);
        finished.store(4 * kReleases);
        for (int32_t i = 0; i < waiters; ++i) zavi_wait();
        EXPECT_EQ(stolen.load(), 0) << "of " << returns.load() << " returns";
        EXPECT_GT(returns.load(), waiters);
    }
}

}  // namespace
