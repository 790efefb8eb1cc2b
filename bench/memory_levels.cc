// The host's memory levels, as a model of this machine needs them: the
// latency of a load at each buffer size (a pointer chase along a random
// cycle through the buffer's cache lines, so that each load waits for the
// one before and no prefetcher can guess the next line), in nanoseconds and
// in cycles of a clock measured by a chain of dependent adds (one cycle
// each); the bandwidth of the memory and of the shared last level by a
// triad stream on every core; and what the coherence between two cores
// costs: a line passed back and forth by writes, a load of a line that
// another core has just written, a store to a line that another core has
// read.
//
//   memory_levels [--sizes KIB,KIB,...] [--loads N] [--stream-mib MIB] [--l3-stream-mib MIB]
//                 [--threads T] [--pages huge|small] [--rounds N] [--maps N] [--part all|transfer]
//
// The defaults walk 16 KiB to 256 MiB, stream 3 arrays of 512 MiB (the
// memory) and 3 of 8 MiB (the L3) over every online processor, and pass
// lines between every pair of processors it may run on: the hops say
// which processors share a die (the machine's L3 may be several, one a
// die, however the system reports it), and the coherence costs are
// measured with the nearest and the farthest partner of processor 0.
// The pairs are measured --maps times over (3), each time a die map.
// --part transfer measures the pairs and the coherence costs alone (a
// second or two), to see how the dies move from one run to the next.
//
// The buffers lie on 2 MiB transparent huge pages (--pages huge, the
// default): a random line of a buffer of 4 KiB pages misses the TLB from a
// few MiB on, and under a hypervisor a page walk costs more than the memory
// itself, so the large buffers would measure the walks, not the caches.
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "measured_dies.h"

namespace {

constexpr size_t kLine = 64;
constexpr size_t kPage = 4096;
constexpr size_t kHugePage = size_t{2} << 20;

double Seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Cycles per nanosecond: a chain of dependent adds retires one a cycle.
double CyclesPerNs() {
#if defined(__x86_64__)
    constexpr long kRounds = 50000000;
    uint64_t x = 0;
    double best = 0.0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const double start = Seconds();
        for (long r = 0; r < kRounds; ++r)
            asm volatile("add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                         "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
                         : "+r"(x));
        const double ns = (Seconds() - start) * 1e9;
        best = std::max(best, 8.0 * kRounds / ns);
    }
    if (x != 8u * kRounds * 5) fprintf(stderr, "memory_levels: the add chain went wrong\n");
    return best;
#else
    return 0.0;  // no clock of our own there: nanoseconds only
#endif
}

// Anonymous memory aligned to its page size, on huge pages or kept off
// them (MADV_NOHUGEPAGE, so that a system with THP "always" still measures
// small pages when asked). The advice is given before the first touch:
// the kernel picks the page size at the fault.
class Region {
public:
    Region(size_t bytes, bool huge) {
        const size_t align = huge ? kHugePage : kPage;
        size_ = (std::max<size_t>(bytes, 1) + align - 1) / align * align;
        const size_t reserve = size_ + align;
        void *raw = mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) {
            perror("memory_levels: mmap");
            exit(1);
        }
        const uintptr_t first = reinterpret_cast<uintptr_t>(raw);
        const uintptr_t start = (first + align - 1) / align * align;
        if (start > first) munmap(raw, start - first);
        if (first + reserve > start + size_)
            munmap(reinterpret_cast<void *>(start + size_), first + reserve - start - size_);
        data_ = reinterpret_cast<char *>(start);
        madvise(data_, size_, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    }
    ~Region() { munmap(data_, size_); }
    Region(const Region &) = delete;
    Region &operator=(const Region &) = delete;

    char *data() const { return data_; }
    size_t size() const { return size_; }

    // The share of the region (touched) that the kernel did put on huge
    // pages: the sum of AnonHugePages of the mappings it overlaps.
    double HugeShare() const {
        FILE *smaps = fopen("/proc/self/smaps", "r");
        if (!smaps) return -1.0;
        const uintptr_t lo = reinterpret_cast<uintptr_t>(data_), hi = lo + size_;
        bool inside = false;
        unsigned long long huge_kib = 0;
        char text[512];
        while (fgets(text, sizeof text, smaps)) {
            unsigned long long from = 0, to = 0, kib = 0;
            if (sscanf(text, "%llx-%llx ", &from, &to) == 2)
                inside = from < hi && to > lo;
            else if (inside && sscanf(text, "AnonHugePages: %llu kB", &kib) == 1)
                huge_kib += kib;
        }
        fclose(smaps);
        return std::min(1.0, static_cast<double>(huge_kib) * 1024.0 / static_cast<double>(size_));
    }

private:
    size_t size_ = 0;
    char *data_ = nullptr;
};

// A cache line of a chase: the next line, a counter for the stores of the
// coherence measurements, and padding.
struct alignas(kLine) Line {
    Line *next;
    uint64_t count;  // what the stores of the coherence measurements change
};

// Links `lines` (anywhere) into one cycle in the order `order`.
void LinkCycle(const std::vector<Line *> &lines, const std::vector<size_t> &order) {
    for (size_t k = 0; k < order.size(); ++k) lines[order[k]]->next = lines[order[(k + 1) % order.size()]];
}

std::vector<size_t> RandomOrder(size_t count, uint64_t seed) {
    std::vector<size_t> order(count);
    std::iota(order.begin(), order.end(), size_t{0});
    std::mt19937_64 random(seed);
    std::shuffle(order.begin() + 1, order.end(), random);
    return order;
}

struct Chase {
    double ns;           // per load, the best of three walks
    double huge_share;   // of the buffer, on huge pages
};

// A chase through `bytes` of lines in a random cycle (the same cycle in
// every run: a fixed seed).
Chase ChaseNs(size_t bytes, long loads, bool huge) {
    const size_t count = std::max<size_t>(bytes / kLine, 2);
    Region region(count * kLine, huge);
    Line *const buffer = reinterpret_cast<Line *>(region.data());
    std::vector<Line *> lines(count);
    for (size_t k = 0; k < count; ++k) lines[k] = &buffer[k];
    LinkCycle(lines, RandomOrder(count, 12345));
    const Line *p = lines[0];
    for (size_t k = 0; k < count; ++k) p = p->next;  // once round: the buffer in its levels
    double best = 1e30;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const double start = Seconds();
        for (long k = 0; k < loads; ++k) p = p->next;
        best = std::min(best, (Seconds() - start) * 1e9 / static_cast<double>(loads));
    }
    if (!p) fprintf(stderr, "memory_levels: the chase lost its way\n");
    return {best, region.HugeShare()};
}

// All threads of a team meet here; the last to arrive lets the others go.
// Waiters yield after a while, since the machine may be shared.
class SpinBarrier {
public:
    explicit SpinBarrier(int parties) : parties_(parties) {}
    void Wait() {
        const unsigned round = round_.load(std::memory_order_acquire);
        if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == parties_) {
            arrived_.store(0, std::memory_order_relaxed);
            round_.store(round + 1, std::memory_order_release);
            return;
        }
        for (long spins = 0; round_.load(std::memory_order_acquire) == round; ++spins)
            if (spins > 10000) std::this_thread::yield();
    }

private:
    const int parties_;
    alignas(kLine) std::atomic<int> arrived_{0};
    alignas(kLine) std::atomic<unsigned> round_{0};
};

// Bytes per second of a triad a = b + s * c over `threads` threads, each on
// its own share of the three arrays, `repeats` times over in each timed
// pass (so that a pass over arrays that fit in the L3 is long enough to
// time); the best of five passes, after one that puts the arrays in place.
// Counted as STREAM counts: three arrays' bytes a pass, not the reads
// that allocate the lines of `a` before they are written.
double TriadBytesPerSecond(size_t bytes_each, int threads, long repeats, bool huge) {
    const size_t n = bytes_each / sizeof(double);
    // The arrays staggered by a few lines, so that a[i], b[i] and c[i] do not
    // fall on the same offset within a page.
    const size_t stagger = 3 * kLine / sizeof(double);
    Region region((3 * n + 2 * stagger) * sizeof(double), huge);
    double *const a = reinterpret_cast<double *>(region.data());
    double *const b = a + n + stagger;
    double *const c = b + n + stagger;
    std::fill(a, a + n, 0.0);
    std::fill(b, b + n, 1.0);
    std::fill(c, c + n, 2.0);
    constexpr int kPasses = 6;
    SpinBarrier barrier(threads);
    double best = 0.0;
    const auto work = [&](int t) {
        const size_t lo = n * static_cast<size_t>(t) / static_cast<size_t>(threads);
        const size_t hi = n * static_cast<size_t>(t + 1) / static_cast<size_t>(threads);
        for (int pass = 0; pass < kPasses; ++pass) {
            // Worker 0 keeps the clock: between the barriers that start and
            // end a pass every worker is streaming.
            barrier.Wait();
            const double start = Seconds();
            for (long r = 0; r < repeats; ++r) {
                for (size_t i = lo; i < hi; ++i) a[i] = b[i] + 3.0 * c[i];
                asm volatile("" ::: "memory");  // each repeat really stores
            }
            barrier.Wait();
            if (t == 0 && pass > 0)
                best = std::max(best, 3.0 * static_cast<double>(n * sizeof(double)) * static_cast<double>(repeats) /
                                          (Seconds() - start));
        }
    };
    std::vector<std::thread> workers;
    for (int t = 1; t < threads; ++t) workers.emplace_back(work, t);
    work(0);
    for (std::thread &w : workers) w.join();
    if (a[n / 2] != 7.0 || a[n - 1] != 7.0) fprintf(stderr, "memory_levels: the triad went wrong\n");
    return best;
}

// The processors this program may run on.
std::vector<int> AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

// Pins the calling thread to `cpus` (one or all of them).
bool PinTo(const std::vector<int> &cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

bool PinTo(int cpu) { return PinTo(std::vector<int>{cpu}); }

// Runs `first` on processor `cpu_a` and `second` on `cpu_b` at once;
// false if either could not be pinned (the two still ran, unpinned).
template <typename First, typename Second>
bool OnTwoCpus(int cpu_a, int cpu_b, First first, Second second) {
    std::atomic<bool> pinned_b{false};
    std::thread other([&] {
        pinned_b.store(PinTo(cpu_b));
        second();
    });
    std::atomic<bool> pinned_a{false};
    std::thread self([&] {
        pinned_a.store(PinTo(cpu_a));
        first();
    });
    self.join();
    other.join();
    return pinned_a.load() && pinned_b.load();
}

// Nanoseconds a hop when one line goes back and forth between two
// processors: each writes the next number once it sees the other's; half
// the round trip. Three runs of `rounds` round trips, each timed in chunks
// of up to 100 round trips, and the best chunk: on a shared machine a
// thread of the pair is now and then preempted for milliseconds, which
// spoils its chunk, not the run.
double PingPongNs(int cpu_a, int cpu_b, long rounds, bool *pinned) {
    struct alignas(kLine) Shared {
        std::atomic<uint64_t> value{0};
    };
    constexpr uint64_t kChunk = 100;
    const uint64_t total = static_cast<uint64_t>(rounds);
    double best = 1e30;
    *pinned = true;
    for (int attempt = 0; attempt < 3; ++attempt) {
        Shared line;
        double chunk_best = 1e30;
        *pinned &= OnTwoCpus(
            cpu_a, cpu_b,
            [&] {
                for (uint64_t first = 0; first < total; first += kChunk) {
                    const uint64_t last = std::min(total, first + kChunk);
                    const double start = Seconds();
                    for (uint64_t k = first; k < last; ++k) {
                        while (line.value.load(std::memory_order_acquire) != 2 * k) {
                        }
                        line.value.store(2 * k + 1, std::memory_order_release);
                    }
                    while (line.value.load(std::memory_order_acquire) != 2 * last) {
                    }
                    chunk_best = std::min(chunk_best,
                                          (Seconds() - start) * 1e9 / (2.0 * static_cast<double>(last - first)));
                }
            },
            [&] {
                for (uint64_t i = 1; i < 2 * total; i += 2) {
                    while (line.value.load(std::memory_order_acquire) != i) {
                    }
                    line.value.store(i + 1, std::memory_order_release);
                }
            });
        best = std::min(best, chunk_best);
    }
    return best;
}

// Lines for the coherence measurements: one a 4 KiB page, each at another
// offset in its page, so that they spread over the sets of a cache and no
// prefetcher finds a neighbour or a stride to fetch.
constexpr size_t kCoherenceLines = 256;
constexpr size_t kLocalLaps = 16;

std::vector<Line *> SpreadLines(const Region &region) {
    std::vector<Line *> lines(kCoherenceLines);
    for (size_t k = 0; k < kCoherenceLines; ++k)
        lines[k] = reinterpret_cast<Line *>(region.data() + k * kPage + (k % (kPage / kLine)) * kLine);
    return lines;
}

// The two threads of a coherence measurement take turns: `turn` counts
// the steps, each side waits for its own.
void AwaitTurn(const std::atomic<long> &turn, long step) {
    while (turn.load(std::memory_order_acquire) != step) {
    }
}

struct Coherence {
    double remote_ns;  // the measured case, per access
    double local_ns;   // the same accesses when the line is in the measuring core's own L1
    bool pinned;
};

// A chase (on `cpu_a`) through lines that `cpu_b` has just written, so that
// each load takes a dirty line from the other core's cache; beside it the
// same chase again, from the chaser's own L1. The best of `rounds`.
Coherence DirtyLoadNs(int cpu_a, int cpu_b, long rounds, bool huge) {
    Region region(kCoherenceLines * kPage, huge);
    const std::vector<Line *> lines = SpreadLines(region);
    const std::vector<size_t> order = RandomOrder(kCoherenceLines, 54321);
    alignas(kLine) std::atomic<long> turn{0};
    Coherence result{1e30, 1e30, false};
    const Line *end = nullptr;
    result.pinned = OnTwoCpus(
        cpu_a, cpu_b,
        [&] {
            for (long r = 0; r < rounds; ++r) {
                AwaitTurn(turn, 2 * r + 1);
                const Line *p = lines[order[0]];
                double start = Seconds();
                for (size_t k = 0; k < kCoherenceLines; ++k) p = p->next;
                result.remote_ns = std::min(result.remote_ns, (Seconds() - start) * 1e9 / kCoherenceLines);
                // Many laps, so that the clock's own cost (tens of ns) drowns.
                start = Seconds();
                for (size_t k = 0; k < kLocalLaps * kCoherenceLines; ++k) p = p->next;
                result.local_ns =
                    std::min(result.local_ns, (Seconds() - start) * 1e9 / (kLocalLaps * kCoherenceLines));
                end = p;
                turn.store(2 * r + 2, std::memory_order_release);
            }
        },
        [&] {
            for (long r = 0; r < rounds; ++r) {
                AwaitTurn(turn, 2 * r);
                LinkCycle(lines, order);  // written anew: every line modified in this core's cache
                turn.store(2 * r + 1, std::memory_order_release);
            }
        });
    if (end != lines[order[0]]) fprintf(stderr, "memory_levels: the chase lost its way\n");
    return result;
}

// Locked adds (on `cpu_a`, one after the other, each waiting until its
// line is owned) to lines that `cpu_a` wrote and `cpu_b` then read, so that
// each add must first take the other core's copy away; beside them the
// same adds again, to lines that `cpu_a` alone holds. The best of `rounds`.
Coherence UpgradeNs(int cpu_a, int cpu_b, long rounds, bool huge) {
    Region region(kCoherenceLines * kPage, huge);
    const std::vector<Line *> lines = SpreadLines(region);
    alignas(kLine) std::atomic<long> turn{0};
    Coherence result{1e30, 1e30, false};
    LinkCycle(lines, RandomOrder(kCoherenceLines, 54321));
    // Each add's line depends on the result of the add before: otherwise the
    // core asks for the ownership of the next lines ahead and the adds overlap.
    const auto add_all = [&] {
        Line *p = lines[0];
        for (size_t k = 0; k < kCoherenceLines; ++k) {
            const uint64_t old = std::atomic_ref<uint64_t>(p->count).fetch_add(1, std::memory_order_seq_cst);
            uint64_t same = old;
            asm volatile("" : "+r"(same));  // zero to the compiler's knowledge only: a dependence it keeps
            p = reinterpret_cast<Line *>(reinterpret_cast<uintptr_t>(p->next) + (same - old));
        }
    };
    uint64_t seen = 0;
    result.pinned = OnTwoCpus(
        cpu_a, cpu_b,
        [&] {
            for (long r = 0; r < rounds; ++r) {
                add_all();  // the lines modified here
                turn.store(2 * r + 1, std::memory_order_release);
                AwaitTurn(turn, 2 * r + 2);  // and read there
                double start = Seconds();
                add_all();
                result.remote_ns = std::min(result.remote_ns, (Seconds() - start) * 1e9 / kCoherenceLines);
                start = Seconds();
                add_all();
                result.local_ns = std::min(result.local_ns, (Seconds() - start) * 1e9 / kCoherenceLines);
            }
        },
        [&] {
            for (long r = 0; r < rounds; ++r) {
                AwaitTurn(turn, 2 * r + 1);
                uint64_t sum = 0;
                for (Line *line : lines) sum += std::atomic_ref<uint64_t>(line->count).load(std::memory_order_relaxed);
                seen = sum;
                turn.store(2 * r + 2, std::memory_order_release);
            }
        });
    // Before the last round's three adds the reader saw the first of them.
    if (rounds > 0 && seen != static_cast<uint64_t>(3 * rounds - 2) * kCoherenceLines)
        fprintf(stderr, "memory_levels: the upgrade count went wrong\n");
    return result;
}

std::vector<size_t> Sizes(const char *text) {
    std::vector<size_t> kib;
    for (const char *at = text; *at;) {
        char *end = nullptr;
        const unsigned long long value = strtoull(at, &end, 10);
        if (end == at || value == 0) {
            fprintf(stderr, "memory_levels: --sizes wants KiB,KiB,... not '%s'\n", text);
            exit(2);
        }
        kib.push_back(value);
        at = *end == ',' ? end + 1 : end;
    }
    return kib;
}

long Number(const char *option, const char *text) {
    char *end = nullptr;
    const long value = text ? strtol(text, &end, 10) : 0;
    if (!text || *end || value <= 0) {
        fprintf(stderr, "memory_levels: %s wants a positive number\n", option);
        exit(2);
    }
    return value;
}

// "12.34 ns, 40.1 cycles", or the nanoseconds alone without a clock.
std::string Both(double ns, double clock) {
    char text[64];
    if (clock > 0)
        snprintf(text, sizeof text, "%.2f ns, %.1f cycles", ns, ns * clock);
    else
        snprintf(text, sizeof text, "%.2f ns", ns);
    return text;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    return values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2.0;
}

// The hop between every pair of the processors `cpus`, in nanoseconds:
// [i][j] for cpus[i] and cpus[j], the same both ways (one measurement a
// pair), 0 on the diagonal.
std::vector<std::vector<double>> HopMatrix(const std::vector<int> &cpus, long rounds) {
    const size_t n = cpus.size();
    std::vector<std::vector<double>> hop(n, std::vector<double>(n, 0.0));
    bool all_pinned = true;
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) {
            bool pinned = false;
            hop[i][j] = hop[j][i] = PingPongNs(cpus[i], cpus[j], rounds, &pinned);
            all_pinned &= pinned;
        }
    if (!all_pinned) printf("transfer: some pairs could not be pinned: their hops are of wherever they ran\n");
    return hop;
}

// The matrix in whole nanoseconds, a row a processor.
void PrintHopMatrix(const std::vector<int> &cpus, const std::vector<std::vector<double>> &hop) {
    printf("%5s", "ns");
    for (int cpu : cpus) printf(" %5d", cpu);
    printf("\n");
    for (size_t i = 0; i < cpus.size(); ++i) {
        printf("%5d", cpus[i]);
        for (size_t j = 0; j < cpus.size(); ++j)
            if (i == j)
                printf(" %5s", "-");
            else
                printf(" %5.0f", hop[i][j]);
        printf("\n");
    }
}

// The hops of one kind (within a die or across dies), pooled over the maps.
struct HopKinds {
    std::vector<double> within, across;
};

// One map's line (the dies its hops imply, in a form a machine file's
// comments can quote); its pairs' hops added to `kinds` by the kind the
// map gives them.
std::string PrintDies(const std::vector<int> &cpus, const std::vector<std::vector<double>> &hop, const char *label,
                      HopKinds *kinds) {
    const MeasuredDies map = FindDies(hop);
    std::vector<size_t> die_of(cpus.size());
    for (size_t d = 0; d < map.dies.size(); ++d)
        for (int k : map.dies[d]) die_of[static_cast<size_t>(k)] = d;
    for (size_t i = 0; i < cpus.size(); ++i)
        for (size_t j = i + 1; j < cpus.size(); ++j)
            (die_of[i] == die_of[j] ? kinds->within : kinds->across).push_back(hop[i][j]);
    const std::string dies = DiesText(map.dies, cpus);
    printf("dies (%s): %zu by the hops (within a die at most %.1f ns, across at least %.1f ns; %zu pairs disagree):"
           " dies = %s\n",
           label, map.dies.size(), map.short_max, map.long_min, map.disagreeing, dies.c_str());
    return dies;
}

// The hop within a die and across dies: the median over the pairs of each
// kind, with its range.
void PrintHopKinds(const HopKinds &kinds, double clock) {
    const auto kind = [&](const char *what, const std::vector<double> &hops) {
        if (hops.empty()) {
            printf("dies: %s: no pair\n", what);
            return;
        }
        printf("dies: %s: %s a hop (median of %zu pairs; %.1f-%.1f ns)\n", what, Both(Median(hops), clock).c_str(),
               hops.size(), *std::min_element(hops.begin(), hops.end()), *std::max_element(hops.begin(), hops.end()));
    };
    kind("within a die", kinds.within);
    kind("across dies", kinds.across);
}

void PrintStream(const char *what, size_t mib, int threads, long repeats, double bytes_per_s, double clock) {
    printf("%s: triad over 3 x %zu MiB on %d threads", what, mib, threads);
    if (repeats > 1) printf(", %ld times a pass", repeats);
    printf(": %.1f GB/s", bytes_per_s / 1e9);
    if (clock > 0) printf(", %.2f lines per 100 cycles", bytes_per_s / kLine / (clock * 1e9) * 100.0);
    printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<size_t> kib = {16,   24,   32,    48,    64,    128,   256,   512,   768,    1024,
                               2048, 4096, 8192,  12288, 16384, 24576, 32768, 49152, 65536, 262144};
    long loads = 20000000, stream_mib = 512, l3_stream_mib = 8, rounds = 2000, maps = 3;
    bool huge = true, levels = true;
    int threads = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    for (int i = 1; i < argc; i += 2) {
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!strcmp(argv[i], "--sizes") && value) kib = Sizes(value);
        else if (!strcmp(argv[i], "--loads")) loads = Number(argv[i], value);
        else if (!strcmp(argv[i], "--stream-mib")) stream_mib = Number(argv[i], value);
        else if (!strcmp(argv[i], "--l3-stream-mib")) l3_stream_mib = Number(argv[i], value);
        else if (!strcmp(argv[i], "--threads")) threads = static_cast<int>(Number(argv[i], value));
        else if (!strcmp(argv[i], "--rounds")) rounds = Number(argv[i], value);
        else if (!strcmp(argv[i], "--maps")) maps = Number(argv[i], value);
        else if (!strcmp(argv[i], "--pages") && value && (!strcmp(value, "huge") || !strcmp(value, "small")))
            huge = !strcmp(value, "huge");
        else if (!strcmp(argv[i], "--part") && value && (!strcmp(value, "all") || !strcmp(value, "transfer")))
            levels = !strcmp(value, "all");
        else {
            fprintf(stderr,
                    "usage: memory_levels [--sizes KIB,KIB,...] [--loads N] [--stream-mib MIB] [--l3-stream-mib MIB]\n"
                    "                     [--threads T] [--pages huge|small] [--rounds N] [--maps N]\n"
                    "                     [--part all|transfer]\n");
            return 2;
        }
    }
    // The clock and the chase on one processor: a thread that moved would
    // leave its buffer behind in another core's caches.
    const std::vector<int> cpus = AllowedCpus();
    const bool chase_pinned = !cpus.empty() && PinTo(cpus[0]);
    const double clock = CyclesPerNs();
    if (clock > 0)
        printf("clock: %.3f cycles per ns (a chain of dependent adds, one a cycle)\n", clock);
    if (levels) {
        printf("chase: a random cycle through every line of the buffer, on %s pages, %s\n", huge ? "2 MiB" : "4 KiB",
               (chase_pinned ? "on processor " + std::to_string(cpus[0]) : std::string("unpinned")).c_str());
        printf("%12s %12s %12s %12s\n", "buffer KiB", "ns/load", "cycles/load", "huge pages");
        for (size_t k : kib) {
            const Chase chase = ChaseNs(k * 1024, loads, huge);
            char share[16];
            snprintf(share, sizeof share, "%.0f%%", 100.0 * chase.huge_share);
            if (clock > 0)
                printf("%12zu %12.2f %12.1f %12s\n", k, chase.ns, chase.ns * clock, share);
            else
                printf("%12zu %12.2f %12s %12s\n", k, chase.ns, "", share);
            fflush(stdout);
        }
        if (chase_pinned) PinTo(cpus);  // the stream's threads start from here and may run anywhere
        const double memory_bytes_per_s =
            TriadBytesPerSecond(static_cast<size_t>(stream_mib) << 20, threads, 1, huge);
        PrintStream("stream", static_cast<size_t>(stream_mib), threads, 1, memory_bytes_per_s, clock);
        // Enough repeats that a pass moves about 6 GiB: milliseconds, not the
        // microseconds of the barriers.
        const long l3_repeats = std::max(1L, (long{2} << 10) / l3_stream_mib);
        const double l3_bytes_per_s =
            TriadBytesPerSecond(static_cast<size_t>(l3_stream_mib) << 20, threads, l3_repeats, huge);
        PrintStream("l3 stream", static_cast<size_t>(l3_stream_mib), threads, l3_repeats, l3_bytes_per_s, clock);
        fflush(stdout);
    }

    if (cpus.size() < 2) {
        printf("transfer: fewer than two processors to run on: not measured\n");
        return 0;
    }
    printf("transfer: a line passed back and forth by writes, half the round trip (the best chunk of 3 x %ld), between every"
           " pair of processors; %ld maps, the first in full\n",
           rounds, maps);
    // The hypervisor moves the processors between dies now and then (they
    // stay put for seconds): a map takes a fraction of a second, and the
    // maps of one run show how stable it is.
    HopKinds kinds;
    std::vector<std::string> seen;
    std::vector<double> pairs;
    const double start = Seconds();
    for (long m = 0; m < maps; ++m) {
        const double at = Seconds() - start;
        const std::vector<std::vector<double>> matrix = HopMatrix(cpus, rounds);
        if (m == 0) PrintHopMatrix(cpus, matrix);
        char label[64];
        snprintf(label, sizeof label, "map %ld of %ld, at %.1f s", m + 1, maps, at);
        const std::string dies = PrintDies(cpus, matrix, label, &kinds);
        if (std::find(seen.begin(), seen.end(), dies) == seen.end()) seen.push_back(dies);
        for (size_t i = 0; i < cpus.size(); ++i)
            for (size_t j = i + 1; j < cpus.size(); ++j) pairs.push_back(matrix[i][j]);
        fflush(stdout);
    }
    printf("dies: %zu different maps in %ld\n", seen.size(), maps);
    PrintHopKinds(kinds, clock);
    printf("transfer: over the pairs: min %s; median %s; max %s\n",
           Both(*std::min_element(pairs.begin(), pairs.end()), clock).c_str(), Both(Median(pairs), clock).c_str(),
           Both(*std::max_element(pairs.begin(), pairs.end()), clock).c_str());
    fflush(stdout);
    // The coherence costs with the nearest partner of processor 0 and the
    // farthest, as they lie now: a row of hops measured anew, since the
    // processors may have moved since the maps; each pair's hop again after
    // its measurements says whether it stayed where it was.
    std::vector<double> hops;
    for (size_t k = 1; k < cpus.size(); ++k) {
        bool pinned = false;
        hops.push_back(PingPongNs(cpus[0], cpus[k], rounds, &pinned));
    }
    const size_t nearest = 1 + static_cast<size_t>(std::min_element(hops.begin(), hops.end()) - hops.begin());
    const size_t farthest = 1 + static_cast<size_t>(std::max_element(hops.begin(), hops.end()) - hops.begin());
    // With one partner the two are the same processor: measured once.
    std::vector<std::pair<size_t, const char *>> partners = {{nearest, "nearest"}, {farthest, "farthest"}};
    if (nearest == farthest)
        partners = {{nearest, "nearest and farthest"}};
    for (const auto &[partner, which] : partners) {
        const Coherence dirty = DirtyLoadNs(cpus[0], cpus[partner], rounds, huge);
        printf("dirty load (%s): processor %d loading lines that %d has just written: %s a load; from its own L1"
               " %s%s\n",
               which, cpus[0], cpus[partner], Both(dirty.remote_ns, clock).c_str(), Both(dirty.local_ns, clock).c_str(),
               dirty.pinned ? "" : " (unpinned)");
        const Coherence upgrade = UpgradeNs(cpus[0], cpus[partner], rounds, huge);
        printf("upgrade (%s): processor %d adding (locked) to lines that %d has read: %s an add; to lines it alone"
               " holds %s; the difference %s%s\n",
               which, cpus[0], cpus[partner], Both(upgrade.remote_ns, clock).c_str(),
               Both(upgrade.local_ns, clock).c_str(), Both(upgrade.remote_ns - upgrade.local_ns, clock).c_str(),
               upgrade.pinned ? "" : " (unpinned)");
        bool pinned = false;
        const double after = PingPongNs(cpus[0], cpus[partner], rounds, &pinned);
        printf("transfer (%s): the hop %d-%d %.1f ns before these two, %.1f ns after\n", which, cpus[0],
               cpus[partner], hops[partner - 1], after);
        fflush(stdout);
    }
    return 0;
}
