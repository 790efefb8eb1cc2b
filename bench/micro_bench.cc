// Micro figures with Google Benchmark: the machine's peak for separate
// multiplies and adds, the block kernels, and a barrier episode of the
// host run-time beside the standard, POSIX and OpenMP barriers.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

#include "kernels.h"
#include "zavi.h"

namespace {

int Cores() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Independent chains of multiplies and of adds, never fused: what the
// kernels' separate products and sums can reach at best.
constexpr int kChains = 8, kWidth = 8, kInner = 1000;
constexpr double kPeakFlops = 2.0 * kChains * kWidth * kInner;  // of one PeakRound

struct PeakState {
    alignas(64) double mul[kChains][kWidth], add[kChains][kWidth];
};

void PeakStart(PeakState &p) {
    for (int c = 0; c < kChains; ++c)
        for (int w = 0; w < kWidth; ++w) p.mul[c][w] = p.add[c][w] = 1.0 + c + w;
}

void PeakRound(PeakState &p) {
    const double factor = 0.999999999, step = 1e-9;
    for (int i = 0; i < kInner; ++i)
        for (int c = 0; c < kChains; ++c)
            for (int w = 0; w < kWidth; ++w) {
                p.mul[c][w] = p.mul[c][w] * factor;
                p.add[c][w] = p.add[c][w] + step;
            }
    benchmark::DoNotOptimize(p.mul);
    benchmark::DoNotOptimize(p.add);
}

void Rate(benchmark::State &state, double flops) {
    state.counters["GFLOPs"] = benchmark::Counter(flops * state.iterations() / 1e9, benchmark::Counter::kIsRate);
}

void BM_Peak(benchmark::State &state) {
    PeakState p;
    PeakStart(p);
    for (auto _ : state) PeakRound(p);
    Rate(state, kPeakFlops);
}
BENCHMARK(BM_Peak)->Name("peak/1core")->UseRealTime();
BENCHMARK(BM_Peak)->Name("peak/allcores")->Threads(Cores())->UseRealTime();

// The same work on every core at once, each thread timed on its own: the
// slowest and the fastest core's rate. A fixed schedule waits for the
// slowest at every barrier, so cores that differ under load (shared
// physical cores, a host's other guests) cost a program like ours more
// than the all-core peak, itself set by the slowest thread, shows.
void BM_PeakSpread(benchmark::State &state) {
    constexpr int kRounds = 20000;
    const int cores = Cores();
    double slowest = 0, fastest = 0;
    for (auto _ : state) {
        std::vector<double> seconds(cores);
        std::vector<std::thread> threads;
        for (int t = 0; t < cores; ++t)
            threads.emplace_back([&seconds, t] {
                PeakState p;
                PeakStart(p);
                const double start = Now();
                for (int r = 0; r < kRounds; ++r) PeakRound(p);
                seconds[t] = Now() - start;
            });
        for (std::thread &thread : threads) thread.join();
        const auto [low, high] = std::minmax_element(seconds.begin(), seconds.end());
        slowest = kPeakFlops * kRounds / *high / 1e9;
        fastest = kPeakFlops * kRounds / *low / 1e9;
    }
    state.counters["slowest_GFLOPs"] = slowest;
    state.counters["fastest_GFLOPs"] = fastest;
}
BENCHMARK(BM_PeakSpread)->Name("peak/spread")->Iterations(1)->UseRealTime();

// A column-major window like the schedule's, with a leading dimension that
// is not a power of two (those put a block's columns into the same cache sets).
constexpr int32_t kLd = 1000;

// A window that starts on a cache line, as the program's matrix does.
struct Window {
    std::vector<double> store;
    double *data;
};

// Off-diagonal values of the given scale; the diagonal as given.
Window Filled(int32_t cols, double diagonal, double scale = 1e-3) {
    const size_t size = static_cast<size_t>(kLd) * cols;
    Window w{std::vector<double>(size + 7), nullptr};
    w.data = w.store.data() + (64 - reinterpret_cast<uintptr_t>(w.store.data()) % 64) % 64 / sizeof(double);
    for (size_t i = 0; i < size; ++i) w.data[i] = scale * static_cast<double>((i * 7919) % 1000) / 1000.0;
    for (int32_t j = 0; j < cols && j < kLd; ++j) w.data[j + static_cast<size_t>(j) * kLd] = diagonal;
    return w;
}

// Times call() over and over; flops is the work of one call.
template <typename Call>
void Repeat(benchmark::State &state, double flops, Call call) {
    for (auto _ : state) {
        call();
        benchmark::ClobberMemory();
    }
    Rate(state, flops);
}

int32_t Order(const benchmark::State &state) { return static_cast<int32_t>(state.range(0)); }

void BM_daxpy(benchmark::State &state) {
    const int32_t m = Order(state);
    std::vector<double> y(m, 1.0), x(m, 1e-9);
    Repeat(state, 2.0 * m, [&] { daxpy(y.data(), x.data(), m, -1.0); });
}
BENCHMARK(BM_daxpy)->Name("daxpy")->Arg(4)->Arg(8)->Arg(16)->Arg(32)->Arg(64)->Arg(96);

// lu0, bdiv and bmodd are applied again and again to their own output. A
// unit diagonal with tiny off-diagonal values keeps every value near where
// it started: no overflow and no subnormal numbers, which would slow the
// arithmetic down and measure something else.
void BM_lu0(benchmark::State &state) {
    const int32_t B = Order(state);
    Window D = Filled(B, 1.0, 1e-9);
    Repeat(state, 2.0 / 3.0 * B * B * B, [&] { lu0(D.data, B, kLd); });
}

void BM_bdiv(benchmark::State &state) {
    const int32_t B = Order(state);
    Window D = Filled(B, 1.0, 1e-9), X = Filled(B, 1.0);
    Repeat(state, 1.0 * B * B * (B - 1), [&] { bdiv(X.data, D.data, kLd, kLd, B, B); });
}

void BM_bmodd(benchmark::State &state) {
    const int32_t B = Order(state);
    Window D = Filled(B, 1.0, 1e-9), X = Filled(B, 1.0);
    Repeat(state, 1.0 * B * B * (B - 1), [&] { bmodd(D.data, X.data, B, B, kLd, kLd); });
}

void BM_bmod(benchmark::State &state) {
    const int32_t B = Order(state);
    Window V = Filled(B, 1e-3), W = Filled(B, 1e-3), X = Filled(B, 1.0);
    Repeat(state, 2.0 * B * B * B, [&] { bmod(V.data, W.data, X.data, B, B, B, kLd); });
}

BENCHMARK(BM_lu0)->Name("lu0")->Arg(8)->Arg(16)->Arg(32)->Arg(64)->Arg(96);
BENCHMARK(BM_bdiv)->Name("bdiv")->Arg(8)->Arg(16)->Arg(32)->Arg(64)->Arg(96);
BENCHMARK(BM_bmodd)->Name("bmodd")->Arg(8)->Arg(16)->Arg(32)->Arg(64)->Arg(96);
BENCHMARK(BM_bmod)->Name("bmod")->Arg(8)->Arg(16)->Arg(32)->Arg(64)->Arg(96);

// Barrier episodes: P threads meet kEpisodes times; the figure is the
// time per episode. The clock runs from the main thread's leaving a first
// episode (every thread has started by then) to its leaving the last one,
// so starting and joining the threads is not counted: OpenMP keeps its
// threads between parallel regions, the others start theirs each time.
constexpr int kEpisodes = 2000;

// Seconds per episode (the table shows nanoseconds).
void EpisodeTime(benchmark::State &state) {
    state.counters["ns_per_episode"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kEpisodes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The processes are started as the program starts them, through the host
// run-time, whatever barrier they then use.
template <typename Meet>
void Episodes(benchmark::State &state, int P, Meet meet) {
    auto body = [](void *p) {
        for (int e = 0; e <= kEpisodes; ++e) (*static_cast<Meet *>(p))();
    };
    for (auto _ : state) {
        for (int t = 1; t < P; ++t) zavi_spawn(body, &meet, 0);
        meet();
        const double start = Now();
        for (int e = 0; e < kEpisodes; ++e) meet();
        state.SetIterationTime(Now() - start);
        for (int t = 1; t < P; ++t) zavi_wait();
    }
    EpisodeTime(state);
}

alignas(64) zavi_barrier_t zavi_bar;

void BM_zavi_barrier(benchmark::State &state) {
    const int P = static_cast<int>(state.range(0));
    zavi_barrier_init(&zavi_bar);
    Episodes(state, P, [P] { zavi_barrier(&zavi_bar, P); });
}

// What the record's layout and the yields cost: the steps of zavi_barrier
// (read sense, arrive through zavi_fetch_op, the last resets count and
// flips sense, the others spin on relaxed reads with a yield per 1001
// failed ones and end with one acquire load), but with count on a cache
// line of its own, so that the arrivals' read-modify-writes do not take
// away the line that every waiter reads; and the same again without the
// yields. A copy on purpose: the record's two adjacent words are part of
// the workload, so zavi_barrier cannot take this layout, and a shared
// template would put benchmark variants into the image's barrier. When
// zavi_barrier's steps or memory orders change, this copy follows (its
// fence points are left out: they are empty calls on a host).
struct alignas(64) SplitBarrier {
    int32_t sense;
    alignas(64) int32_t count;
};
SplitBarrier split_bar;

template <bool kYield>
void SplitEpisode(int32_t n) {
    const int32_t release_value = std::atomic_ref<int32_t>(split_bar.sense).load(std::memory_order_relaxed) == 0;
    if (zavi_fetch_op(ZAVI_FETCH_INC, &split_bar.count, 0) == n - 1) {
        std::atomic_ref<int32_t>(split_bar.count).store(0, std::memory_order_relaxed);
        std::atomic_ref<int32_t>(split_bar.sense).store(release_value, std::memory_order_release);
        return;
    }
    int32_t spin = 1000;
    while (std::atomic_ref<int32_t>(split_bar.sense).load(std::memory_order_relaxed) != release_value)
        if (kYield && --spin < 0) {
            zavi_yield(-1);
            spin = 1000;
        }
    (void)std::atomic_ref<int32_t>(split_bar.sense).load(std::memory_order_acquire);
}

template <bool kYield>
void BM_split_barrier(benchmark::State &state) {
    const int P = static_cast<int>(state.range(0));
    split_bar.sense = split_bar.count = 0;
    Episodes(state, P, [P] { SplitEpisode<kYield>(P); });
}

void BM_std_barrier(benchmark::State &state) {
    const int P = static_cast<int>(state.range(0));
    std::barrier bar(P);
    Episodes(state, P, [&bar] { bar.arrive_and_wait(); });
}

void BM_pthread_barrier(benchmark::State &state) {
    const int P = static_cast<int>(state.range(0));
    pthread_barrier_t bar;
    pthread_barrier_init(&bar, nullptr, P);
    Episodes(state, P, [&bar] { pthread_barrier_wait(&bar); });
    pthread_barrier_destroy(&bar);
}

void BM_omp_barrier(benchmark::State &state) {
    const int P = static_cast<int>(state.range(0));
    for (auto _ : state) {
        double start = 0, end = 0;
#pragma omp parallel num_threads(P)
        {
#pragma omp barrier
#pragma omp master
            start = Now();
            for (int e = 0; e < kEpisodes; ++e) {
#pragma omp barrier
            }
#pragma omp master
            end = Now();
        }
        state.SetIterationTime(end - start);
    }
    EpisodeTime(state);
}

void BarrierSizes(benchmark::internal::Benchmark *b) {
    for (int P : {2, 4, 8})
        if (P < Cores()) b->Arg(P);
    b->Arg(Cores());
    b->UseManualTime();
}
BENCHMARK(BM_zavi_barrier)->Name("barrier/zavi")->Apply(BarrierSizes);
BENCHMARK(BM_split_barrier<true>)->Name("barrier/split")->Apply(BarrierSizes);
BENCHMARK(BM_split_barrier<false>)->Name("barrier/split-noyield")->Apply(BarrierSizes);
BENCHMARK(BM_std_barrier)->Name("barrier/std")->Apply(BarrierSizes);
BENCHMARK(BM_pthread_barrier)->Name("barrier/pthread")->Apply(BarrierSizes);
BENCHMARK(BM_omp_barrier)->Name("barrier/openmp")->Apply(BarrierSizes);

}  // namespace

BENCHMARK_MAIN();
