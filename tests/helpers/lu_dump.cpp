// Test support: factors the test problem like lu (same options -n, -p, -b,
// host processes) and writes the factored matrix to stdout as raw
// binary64 values in storage order, each little-endian whatever the
// machine's byte order, and nothing else. Its bytes fingerprint the
// factors across process counts, block orders and ISAs.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "params.h"
#include "problem.h"
#include "run.h"
#include "state.h"

int main(int argc, char **argv) {
    switch (ParseOptions(argc, argv)) {
        case kOptionsHelp: exit(0);
        case kOptionsRefused: exit(-1);
        case kOptionsRun: break;
    }
    SetUpRun();
    LaunchProcesses();
    InitA(rhs);
    FactorAndJoin();

    const size_t count = static_cast<size_t>(n) * static_cast<size_t>(n);
    for (size_t k = 0; k < count; ++k) {
        uint64_t bits;
        memcpy(&bits, &a[k], sizeof bits);
        unsigned char bytes[8];
        for (int b = 0; b < 8; ++b) bytes[b] = static_cast<unsigned char>(bits >> (8 * b));
        fwrite(bytes, 1, sizeof bytes, stdout);
    }
    fflush(stdout);
    exit(0);
}
