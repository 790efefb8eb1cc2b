// The host's memory levels, as a model of this machine needs them: the
// latency of a load at each buffer size (a pointer chase along a random
// cycle through the buffer's cache lines, so that each load waits for the
// one before and no prefetcher can guess the next line), in nanoseconds and
// in cycles of a clock measured by a chain of dependent adds (one cycle
// each), and the memory's bandwidth by a triad stream on every core.
//
//   memory_levels [--sizes KIB,KIB,...] [--loads N] [--stream-mib MIB] [--threads T]
//
// The defaults walk 16 KiB to 256 MiB and stream 3 arrays of 512 MiB over
// every online processor.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kLine = 64;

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

// Nanoseconds per load of a chase through `bytes` of lines in a random
// cycle (the same cycle in every run: a fixed seed).
double ChaseNs(size_t bytes, long loads) {
    const size_t lines = std::max<size_t>(bytes / kLine, 2);
    std::vector<size_t> order(lines);
    std::iota(order.begin(), order.end(), size_t{0});
    std::mt19937_64 random(12345);
    std::shuffle(order.begin() + 1, order.end(), random);
    // Line order[k] points at line order[k + 1]; a line is a pointer and padding.
    struct alignas(kLine) Line {
        const Line *next;
    };
    std::vector<Line> buffer(lines);
    for (size_t k = 0; k < lines; ++k) buffer[order[k]].next = &buffer[order[(k + 1) % lines]];
    const Line *p = &buffer[order[0]];
    for (size_t k = 0; k < lines; ++k) p = p->next;  // once round: the buffer in its levels
    double best = 1e30;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const double start = Seconds();
        for (long k = 0; k < loads; ++k) p = p->next;
        best = std::min(best, (Seconds() - start) * 1e9 / static_cast<double>(loads));
    }
    if (!p) fprintf(stderr, "memory_levels: the chase lost its way\n");
    return best;
}

// Bytes per second of a triad a = b + s * c over `threads` threads, each
// on its own share of the three arrays (the best of five passes).
double TriadBytesPerSecond(size_t bytes_each, int threads) {
    const size_t n = bytes_each / sizeof(double);
    std::vector<double> a(n), b(n, 1.0), c(n, 2.0);
    double best = 0.0;
    for (int pass = 0; pass < 5; ++pass) {
        std::vector<std::thread> workers;
        const double start = Seconds();
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                const size_t lo = n * static_cast<size_t>(t) / static_cast<size_t>(threads);
                const size_t hi = n * static_cast<size_t>(t + 1) / static_cast<size_t>(threads);
                for (size_t i = lo; i < hi; ++i) a[i] = b[i] + 3.0 * c[i];
            });
        for (std::thread &w : workers) w.join();
        best = std::max(best, 3.0 * static_cast<double>(n * sizeof(double)) / (Seconds() - start));
    }
    if (a[n / 2] != 7.0) fprintf(stderr, "memory_levels: the triad went wrong\n");
    return best;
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

}  // namespace

int main(int argc, char **argv) {
    std::vector<size_t> kib = {16, 32, 48, 256, 512, 1024, 2048, 8192, 16384, 32768, 65536, 262144};
    long loads = 20000000, stream_mib = 512;
    int threads = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    for (int i = 1; i < argc; i += 2) {
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!strcmp(argv[i], "--sizes") && value) kib = Sizes(value);
        else if (!strcmp(argv[i], "--loads")) loads = Number(argv[i], value);
        else if (!strcmp(argv[i], "--stream-mib")) stream_mib = Number(argv[i], value);
        else if (!strcmp(argv[i], "--threads")) threads = static_cast<int>(Number(argv[i], value));
        else {
            fprintf(stderr, "usage: memory_levels [--sizes KIB,KIB,...] [--loads N] [--stream-mib MIB] [--threads T]\n");
            return 2;
        }
    }
    const double clock = CyclesPerNs();
    if (clock > 0)
        printf("clock: %.3f cycles per ns (a chain of dependent adds, one a cycle)\n", clock);
    printf("%12s %12s %12s\n", "buffer KiB", "ns/load", "cycles/load");
    for (size_t k : kib) {
        const double ns = ChaseNs(k * 1024, loads);
        if (clock > 0)
            printf("%12zu %12.2f %12.1f\n", k, ns, ns * clock);
        else
            printf("%12zu %12.2f %12s\n", k, ns, "");
    }
    const double bytes_per_s = TriadBytesPerSecond(static_cast<size_t>(stream_mib) << 20, threads);
    printf("stream: triad over 3 x %ld MiB on %d threads: %.1f GB/s", stream_mib, threads, bytes_per_s / 1e9);
    if (clock > 0) printf(", %.2f lines per 100 cycles", bytes_per_s / kLine / (clock * 1e9) * 100.0);
    printf("\n");
    return 0;
}
