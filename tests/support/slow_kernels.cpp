// Test support: the five kernel names with no arithmetic, one phase of
// them slow on purpose, so that a run shows which column of the report
// each phase's time goes into. Linked in place of a kernel set.
#include "slow_kernels.h"

#include <time.h>

#include "kernels.h"

int32_t slow_phase = kNoPhase;
int32_t pause_microseconds = 0;

namespace {

void Pause(int32_t phase) {
    if (phase != slow_phase) return;
    timespec pause = {0, static_cast<long>(pause_microseconds) * 1000};
    while (nanosleep(&pause, &pause) != 0) {
    }
}

}  // namespace

void daxpy(double *, const double *, int32_t, double) {}
void lu0(double *, int32_t, int32_t) { Pause(kDiagonalPhase); }
void bdiv(double *, const double *, int32_t, int32_t, int32_t, int32_t) { Pause(kPerimeterPhase); }
void bmodd(const double *, double *, int32_t, int32_t, int32_t, int32_t) { Pause(kPerimeterPhase); }
void bmod(const double *, const double *, double *, int32_t, int32_t, int32_t, int32_t) { Pause(kInteriorPhase); }
