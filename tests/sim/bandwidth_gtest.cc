// A bounded resource's windows: first come, first served in the order of simulation, and the fair share of a
// window among the processors of its time, on requests that come out of time order.
#include <gtest/gtest.h>

#include <vector>

#include "memory/bandwidth.h"

namespace {

TEST(Bandwidth, ARequestBehindInTimeFindsTheRoomOthersLeft) {
    Bandwidth b(2);
    EXPECT_EQ(b.Request(1000), 0u);  // ahead in time first
    EXPECT_EQ(b.Request(1050), 0u);
    EXPECT_EQ(b.Request(1010), 90u);  // window 10 is full: the next one
    EXPECT_EQ(b.Request(0), 0u);      // far behind: its own window had room
    EXPECT_EQ(b.Request(50), 0u);
    EXPECT_EQ(b.Request(99), 1u);
}

// Processor 1 requested in window 9 and is at cycle 1000; processor 0 asks three times at cycle 1000, then
// runs on (it is switched out far ahead); then processor 1 asks twice at cycle 1000.
std::vector<uint64_t> OutOfOrder(bool fair) {
    Bandwidth b(2, fair);
    std::vector<uint64_t> waits;
    b.Request(950, 1);
    b.SetHorizon(1, 1000);
    b.SetHorizon(0, 1000);
    for (int k = 0; k < 3; ++k) waits.push_back(b.Request(1000, 0));
    b.SetHorizon(0, 1300);
    for (int k = 0; k < 2; ++k) waits.push_back(b.Request(1000, 1));
    return waits;
}

TEST(Bandwidth, FairlyAProcessAheadTakesItsShareOfTheWindowsOthersMayStillRequestIn) {
    // First come: processor 0 takes window 10 whole and half of 11; processor 1 waits for 11 and 12.
    EXPECT_EQ(OutOfOrder(false), (std::vector<uint64_t>{0, 0, 100, 100, 200}));
    // Fair: processor 0 has its share, a line, of windows 10, 11 and 12; processor 1 the other line of 10 and
    // of 11, as the five requests in the order of time (0, 1, 0, 1, 0) would have them.
    EXPECT_EQ(OutOfOrder(true), (std::vector<uint64_t>{0, 100, 200, 0, 100}));
}

TEST(Bandwidth, FairlyAnIdleOrBlockedProcessReservesNothing) {
    struct Row {
        const char *name;
        int64_t earlier;  // processor 1's latest request, or none (-1)
        uint64_t horizon;
        std::vector<uint64_t> waits;
    };
    const Row rows[] = {
        {"idle: its latest request five windows before its clock", 500, 1000, {0, 0, 100}},
        {"blocked: it waits or is suspended", 950, Bandwidth::kNever, {0, 0, 100}},
        {"ahead: past the windows", 950, 1200, {0, 0, 100}},
        {"active", 950, 1000, {0, 100, 200}},
        {"new: not requested yet", -1, 1000, {0, 100, 200}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Bandwidth b(2, true);
        if (r.earlier >= 0) b.Request(static_cast<uint64_t>(r.earlier), 1);
        b.SetHorizon(1, r.horizon);
        std::vector<uint64_t> waits;
        for (int k = 0; k < 3; ++k) waits.push_back(b.Request(1000, 0));
        EXPECT_EQ(waits, r.waits);
    }
    // A processor given to a new process is new again, whatever its last one did.
    Bandwidth b(2, true);
    b.Request(0, 1);
    b.NewRequester(1);
    b.SetHorizon(1, 1000);
    EXPECT_EQ(b.Request(1000, 0), 0u);
    EXPECT_EQ(b.Request(1000, 0), 100u);
}

// Processors that each ask for `lines` lines, one after another (blocking: the next at the cycle the last was
// served, plus `work`), run one at a time for up to `quantum` cycles, the one furthest behind first, as the
// simulator's scheduler runs them; their end clocks.
std::vector<uint64_t> Streams(bool fair, int32_t processors, int lines, uint64_t work, uint64_t quantum) {
    Bandwidth b(16, fair);
    std::vector<uint64_t> clock(static_cast<size_t>(processors), 0);
    std::vector<int> left(static_cast<size_t>(processors), lines);
    for (;;) {
        int32_t p = -1;
        for (int32_t q = 0; q < processors; ++q)
            if (left[static_cast<size_t>(q)] && (p < 0 || clock[static_cast<size_t>(q)] < clock[static_cast<size_t>(p)])) p = q;
        if (p < 0) return clock;
        for (int32_t q = 0; q < processors; ++q)
            b.SetHorizon(q, left[static_cast<size_t>(q)] ? clock[static_cast<size_t>(q)] : Bandwidth::kNever);
        const auto k = static_cast<size_t>(p);
        const uint64_t start = clock[k];
        while (left[k] && clock[k] - start < quantum) {
            clock[k] += b.Request(clock[k], p) + work;
            --left[k];
        }
    }
}

TEST(Bandwidth, FairlyTheStreamsEndTogetherWhateverTheQuantum) {
    // Eight streams of 1024 lines through 16 lines per 100 cycles, each wanting a line every 20 cycles.
    const std::vector<uint64_t> fine = Streams(true, 8, 1024, 20, 1);
    for (const uint64_t quantum : {uint64_t{100}, uint64_t{10000}}) {
        SCOPED_TRACE(quantum);
        const std::vector<uint64_t> fair = Streams(true, 8, 1024, 20, quantum);
        const std::vector<uint64_t> first = Streams(false, 8, 1024, 20, quantum);
        uint64_t first_lo = UINT64_MAX, first_hi = 0;
        for (size_t p = 0; p < fine.size(); ++p) {
            EXPECT_NEAR(static_cast<double>(fair[p]), static_cast<double>(fine[p]), 0.05 * static_cast<double>(fine[p]));
            first_lo = std::min(first_lo, first[p]);
            first_hi = std::max(first_hi, first[p]);
        }
        if (quantum == 10000) {
            EXPECT_GT(first_hi, first_lo * 3 / 2);  // first come: far apart
        }
    }
    // The room is all used: 8192 lines at 16 per 100 cycles take 51 200 cycles at least.
    for (const uint64_t end : fine) EXPECT_LT(end, 51200u * 105 / 100);
}

}  // namespace
