// A guest for the simulator's bandwidth tests: P processes (main and P - 1
// started ones), each reading its own BYTES of a buffer once, one double
// every STRIDE bytes, all at once, so that they contend for whatever the
// machine bounds. Main prints each one's end in microseconds of its own
// clock since main began:
//   sim-stream P BYTES STRIDE
//   process 0 ended at 2052 us
// and ends with status 0 (2 for a wrong command line).
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "zavi.h"

namespace {

constexpr long kBuffer = 1 << 20;
constexpr int32_t kMostProcesses = 16;

alignas(1 << 16) double buffer[kBuffer / sizeof(double)];
long bytes_each = 0, stride = 0;
double start_us = 0.0;
// Each process's end and its sum, one line apart, so that the processes share no line while they read.
struct alignas(64) End {
    double us, sum;
};
End ends[kMostProcesses];

double Now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

void Read(void *arg) {
    const auto k = static_cast<int32_t>(reinterpret_cast<intptr_t>(arg));
    const char *from = reinterpret_cast<const char *>(buffer) + k * bytes_each;
    double sum = 0.0;
    for (long at = 0; at < bytes_each; at += stride) sum = sum + *reinterpret_cast<const double *>(from + at);
    ends[k].sum = sum;
    ends[k].us = Now() - start_us;
}

}  // namespace

int main(int argc, char **argv) {
    const long p = argc == 4 ? strtol(argv[1], nullptr, 10) : 0;
    bytes_each = argc == 4 ? strtol(argv[2], nullptr, 10) : 0;
    stride = argc == 4 ? strtol(argv[3], nullptr, 10) : 0;
    if (p < 1 || p > kMostProcesses || bytes_each < 8 || bytes_each > kBuffer / p || stride < 8 || stride % 8) {
        fprintf(stderr, "usage: sim-stream P BYTES STRIDE (1 <= P <= %d, 8 <= BYTES <= %ld / P, STRIDE a multiple of 8)\n",
                kMostProcesses, kBuffer);
        return 2;
    }
    start_us = Now();
    for (long k = 1; k < p; ++k) zavi_spawn(Read, reinterpret_cast<void *>(static_cast<intptr_t>(k)), 0);
    Read(nullptr);
    for (long k = 1; k < p; ++k) zavi_wait();
    for (long k = 0; k < p; ++k) printf("process %ld ended at %.0f us\n", k, ends[k].us);
    return 0;
}
