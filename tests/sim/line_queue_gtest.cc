// The contended lines' queue alone: requests served one after another in
// the gaps they find, whatever order they come in; the waits as the order
// of requests approaches that of their cycles.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "memory/line_queue.h"

namespace {

TEST(LineQueue, ARequestTakesTheFirstGapLongEnoughFromItsOwnCycle) {
    LineQueue q;
    const struct {
        uint64_t now, cycles, wait;
    } rows[] = {
        {1000, 100, 0},    // [1000, 1100)
        {0, 100, 0},       // behind in time, before it: [0, 100)
        {950, 100, 150},   // held until 1100: [1100, 1200)
        {100, 900, 0},     // the gap [100, 1000) exactly
        {50, 10, 1150},    // held from 0 to 1200 without a gap
        {1200, 0, 10},     // a request of no cycles waits while the line is held (until 1210)
        {1300, 0, 0},      // and not past it; holding nothing
        {1300, 5, 0},
    };
    for (const auto &r : rows) EXPECT_EQ(q.Request(7, r.now, r.cycles), r.wait) << r.now << " " << r.cycles;
    EXPECT_EQ(q.Request(8, 0, 100), 0u);  // another line is another queue
    EXPECT_EQ(q.lines(), 2u);
}

// Requests of one cycle and one length wait 0, 1, 2, ... lengths in whatever order they come.
TEST(LineQueue, RequestsOfOneCycleWaitInTurnWhateverTheirOrder) {
    LineQueue q;
    for (uint64_t k = 0; k < 15; ++k) EXPECT_EQ(q.Request(1, 500, 70), 70 * k);
    // And one made earlier that fits before them is served before them.
    EXPECT_EQ(q.Request(1, 400, 100), 0u);
    EXPECT_EQ(q.Request(1, 400, 101), 15 * 70 + 100u);
}

TEST(LineQueue, StretchesPastTheHorizonAreForgotten) {
    LineQueue q;
    EXPECT_EQ(q.Request(3, 0, 100), 0u);
    EXPECT_EQ(q.Request(3, LineQueue::kHorizon + 100, 10), 0u);  // drops [0, 100)
    EXPECT_EQ(q.Request(3, 50, 10), 0u);                          // so finds the line free
    EXPECT_EQ(q.Request(3, LineQueue::kHorizon + 105, 10), 5u);   // what is within the horizon stays
}

// The waits of requests simulated in an order up to a quantum out of their cycles' (each quantum's requests
// in any order) against first come, first served: the same at a quantum of 1, and apart by at most the
// requests times the quantum, which shrinks with it.
TEST(LineQueue, TheWaitsConvergeToFirstComeFirstServedAsTheQuantumShrinks) {
    std::mt19937 random(28);
    for (int trial = 0; trial < 200; ++trial) {
        const auto n = static_cast<uint64_t>(std::uniform_int_distribution<int>(2, 40)(random));
        const uint64_t cycles = std::vector<uint64_t>{10, 70, 300}[static_cast<size_t>(trial % 3)];
        const uint64_t span = std::vector<uint64_t>{100, 1000, 10000}[static_cast<size_t>(trial / 3 % 3)];
        std::vector<uint64_t> times(n);
        for (uint64_t &t : times) t = std::uniform_int_distribution<uint64_t>(0, span - 1)(random);
        const auto total = [&](const std::vector<uint64_t> &order) {
            LineQueue q;
            uint64_t waits = 0;
            for (const uint64_t t : order) waits += q.Request(0, t, cycles);
            return waits;
        };
        std::vector<uint64_t> sorted = times;
        std::sort(sorted.begin(), sorted.end());
        const uint64_t fifo = total(sorted);
        for (const uint64_t quantum : {1000, 300, 100, 30, 10, 3, 1}) {
            // Each quantum's requests in a random order, the quanta in theirs.
            std::vector<std::pair<uint64_t, uint64_t>> keyed;
            for (const uint64_t t : times) keyed.push_back({t / quantum, random()});
            std::vector<size_t> index(n);
            for (size_t i = 0; i < n; ++i) index[i] = i;
            std::sort(index.begin(), index.end(), [&](size_t a, size_t b) { return keyed[a] < keyed[b]; });
            std::vector<uint64_t> order;
            for (const size_t i : index) order.push_back(times[i]);
            const uint64_t got = total(order);
            SCOPED_TRACE(testing::Message() << "trial " << trial << " quantum " << quantum);
            if (quantum == 1) {
                EXPECT_EQ(got, fifo);
            }
            EXPECT_LE(got > fifo ? got - fifo : fifo - got, n * quantum);
        }
    }
}

}  // namespace
