// Test support: kernels that only take time, in the phase that is asked.
#ifndef SLOW_KERNELS_H
#define SLOW_KERNELS_H

#include <stdint.h>

enum { kNoPhase, kDiagonalPhase, kPerimeterPhase, kInteriorPhase };

extern int32_t slow_phase;
extern int32_t pause_microseconds;  // per kernel call of the slow phase

#endif
