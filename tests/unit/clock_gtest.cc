// The clock rules behind every timing: readings within a 2048-second
// window of the time of day, and elapsed times modulo 2^32.
#include <gtest/gtest.h>

#include <stdint.h>

#include "clock.h"

namespace {

TEST(Clock, ReadingsLiveInA2048SecondWindow) {
    for (int64_t k : {0, 1, 7, 1000000}) {
        EXPECT_EQ(ClockFromTime(2048 * k + 0, 0), 0u);
        EXPECT_EQ(ClockFromTime(2048 * k + 5, 123456), 5123456u);
        EXPECT_EQ(ClockFromTime(2048 * k + 2047, 999999), 2047999999u);
    }
    const ClockTicks now = read_clock();
    EXPECT_LT(now, 2048000000u);
}

TEST(Clock, ElapsedTimeIsUnsignedModulo2To32) {
    EXPECT_EQ(elapsed_ticks(123, 123), 0.0);
    EXPECT_EQ(elapsed_ticks(100, 350), 250.0);
    // One true second across the window's end: the gap plus 2^32 - 2048e6.
    const ClockTicks before = ClockFromTime(2047, 500000), after = ClockFromTime(2048, 500000);
    EXPECT_EQ(elapsed_ticks(before, after), 1000000.0 + 4294967296.0 - 2048000000.0);
}

}  // namespace
