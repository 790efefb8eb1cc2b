// How many barriers the schedule makes, counted over scripted services: at
// P = 1 every barrier is one arrival, one zavi_fetch_op that increments
// the barrier's count. lu makes two per step; a whole process, with the
// two before lu and the closing one, 3 + 2 per step.
#include <gtest/gtest.h>

#include "params.h"
#include "problem.h"
#include "run.h"
#include "schedule.h"
#include "state.h"
#include "scripted_services.h"

namespace {

int32_t arrivals, other_fetches;

void CountArrivals(int32_t op, int32_t *addr) {
    if (op == ZAVI_FETCH_INC && addr == &Global->run_barrier.count) ++arrivals;
    else ++other_fetches;
}

struct Order {
    int32_t n, B, steps;
};
const Order kOrders[] = {{1, 16, 1}, {16, 16, 1}, {100, 16, 7}, {64, 8, 8}, {37, 5, 8}, {20, 100, 1}};

class BarrierCalls : public testing::Test {
  protected:
    void SetUp() override {
        ScriptReset();
        script_before_fetch = CountArrivals;
        arrivals = other_fetches = 0;
        P = 1;
        dostats = 0;
    }
};

TEST_F(BarrierCalls, LuMakesTwoPerStep) {
    for (const Order &order : kOrders) {
        SCOPED_TRACE(testing::Message() << "n " << order.n << " B " << order.B);
        n = order.n;
        block_size = order.B;
        SetGrid();
        AllocateShared();
        InitRecord();
        InitA(rhs);
        arrivals = other_fetches = 0;
        LocalTimes lc = {};
        lu(n, block_size, 0, &lc, 0);
        EXPECT_EQ(arrivals, 2 * order.steps);
        EXPECT_EQ(other_fetches, 0);
        FreeShared();
    }
}

TEST_F(BarrierCalls, AWholeProcessMakesThreeMoreAndTakesTheLockOnce) {
    for (const Order &order : kOrders) {
        SCOPED_TRACE(testing::Message() << "n " << order.n << " B " << order.B);
        n = order.n;
        block_size = order.B;
        Global = nullptr;
        SetUpRun();
        InitA(rhs);
        arrivals = other_fetches = 0;
        FactorAndJoin();
        EXPECT_EQ(arrivals, 3 + 2 * order.steps);
        EXPECT_EQ(other_fetches, 1);  // the test-and-set of id_lock
        EXPECT_EQ(script_yield_calls, 0);
        FreeShared();
    }
}

}  // namespace
