// The clock reading every timing of the run uses, the elapsed-time rule,
// and the error line.
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

#include "clock.h"

ClockTicks ClockFromTime(int64_t seconds, int64_t microseconds) {
    // The low 11 bits of the seconds: a window of 2048 s, so that a reading
    // fits in 31 bits and prints alike as a signed or an unsigned number.
    return (static_cast<uint32_t>(seconds) & 2047u) * 1000000u + static_cast<uint32_t>(microseconds);
}

ClockTicks read_clock(void) {
    struct timeval now;  // each reading has its own, so processes share none
    if (gettimeofday(&now, nullptr) != 0) {
        perror("");
        fputs("error in clock macro\n", stderr);
        exit(-1);
    }
    return ClockFromTime(now.tv_sec, now.tv_usec);
}

// Unsigned modulo 2^32: a window that wrapped in between adds a large
// positive amount, never a negative one.
double elapsed_ticks(ClockTicks earlier, ClockTicks later) {
    return static_cast<double>(static_cast<uint32_t>(later - earlier));
}

void printerr(const char *message) { fprintf(stderr, "ERROR: %s\n", message); }
