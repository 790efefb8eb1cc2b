// zavi-sim: how many processors the memory model tells apart: a bit each
// in its directory's masks (and a die's), a processor's number in the low
// bits of a record's key. Every bound on processors in sim/memory is this.
#ifndef SIM_MOST_PROCESSORS_H
#define SIM_MOST_PROCESSORS_H

#include <stdint.h>

constexpr uint32_t kProcessorBits = 6;
constexpr int32_t kMostProcessors = 1 << kProcessorBits;
static_assert(kMostProcessors <= 64, "a bit each in a 64-bit mask");

#endif
