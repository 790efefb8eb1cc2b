// Ownership (the process grid and the blocks' owners), the block steps,
// the per-process run and the schedule: the factors are the same, bit for
// bit, for every process count and block order, and each run's check
// passes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "in_process.h"
#include "params.h"
#include "schedule.h"
#include "state.h"
#include "worker.h"

namespace {

TEST(Ownership, TheGridIsTheLargestDivisorUpToTheSquareRoot) {
    const int32_t table[][3] = {{1, 1, 1},  {2, 1, 2},  {3, 1, 3},  {4, 2, 2},  {6, 2, 3},
                                {7, 1, 7},  {8, 2, 4},  {12, 3, 4}, {15, 3, 5}, {16, 4, 4},
                                {18, 3, 6}, {24, 4, 6}, {32, 4, 8}, {64, 8, 8}, {1024, 32, 32},
                                {1021, 1, 1021}};
    for (const auto &row : table) {
        P = row[0];
        SetGrid();
        EXPECT_EQ(num_rows, row[1]) << "P = " << row[0];
        EXPECT_EQ(num_cols, row[2]) << "P = " << row[0];
    }
}

TEST(Ownership, SixProcessesOnATwoByThreeGrid) {
    P = 6;
    SetGrid();
    const int32_t owners[4][4] = {{0, 3, 0, 3}, {1, 4, 1, 4}, {2, 5, 2, 5}, {0, 3, 0, 3}};
    for (int32_t I = 0; I < 4; ++I)
        for (int32_t J = 0; J < 4; ++J) EXPECT_EQ(BlockOwner(I, J), owners[I][J]) << I << "," << J;
}

TEST(Steps, OrderHundredInBlocksOfSixteen) {
    std::vector<int32_t> starts, widths;
    for (int32_t k = 0; k < 100; k = BlockEnd(k, 16, 100)) {
        starts.push_back(k);
        widths.push_back(BlockEnd(k, 16, 100) - k);
    }
    EXPECT_EQ(starts, (std::vector<int32_t>{0, 16, 32, 48, 64, 80, 96}));
    EXPECT_EQ(widths, (std::vector<int32_t>{16, 16, 16, 16, 16, 16, 4}));
    // A block order beyond the matrix is one step, whatever its size.
    EXPECT_EQ(BlockEnd(0, 2147483647, 100), 100);
    EXPECT_EQ(BlockEnd(99, 2147483647, 100), 100);
    EXPECT_EQ(BlockEnd(46339, 2147483647, 46340), 46340);
}

// The kernels' tiles rely on columns that start on cache lines; the slack
// that gives it must leave the whole matrix inside the allocation, which
// AddressSanitizer checks at the last element.
TEST(Allocation, MatrixStartsOnACacheLine) {
    for (int32_t order : {1, 7, 64, 100}) {
        n = order;
        P = 3;
        AllocateShared();
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u) << "n = " << order;
        a[0] = 1.0;
        a[static_cast<size_t>(n) * n - 1] = 2.0;
        FreeShared();
        EXPECT_EQ(a, nullptr);
    }
}

TEST(Schedule, EmptyOrdersCallNoBarrier) {
    RunRecord record = {};
    Global = &record;
    P = 1;
    SetGrid();
    zavi_barrier_init(&record.run_barrier);
    for (int32_t order : {0, -5}) {
        LocalTimes lc = {};
        lu(order, 16, 0, &lc, 1);
        EXPECT_EQ(record.run_barrier.sense, 0);  // a barrier call would have flipped it
        EXPECT_EQ(lc.t_in_fac + lc.t_in_solve + lc.t_in_mod + lc.t_in_bar, 0.0);
    }
    Global = nullptr;
}

TEST(Schedule, AProcessWithoutBlocksTouchesNothing) {
    std::vector<double> matrix(16 * 16, 1.0);
    a = matrix.data();
    n = 16;
    P = 4;
    SetGrid();
    EXPECT_EQ(TouchA(16, 0), 256.0);
    for (int32_t proc : {1, 2, 3}) EXPECT_EQ(TouchA(16, proc), 0.0);
    // Every element is touched by exactly one owner.
    EXPECT_EQ(TouchA(4, 0) + TouchA(4, 1) + TouchA(4, 2) + TouchA(4, 3), 256.0);
    a = nullptr;
}

TEST(Schedule, OnlyTimedProcessesStoreTheirTimes) {
    for (int stats : {0, 1}) {
        SCOPED_TRACE(stats);
        const InProcessRun run = FactorInProcess(64, 4, 8, stats);
        EXPECT_EQ(run.next_id, 4);
        for (int32_t k = 0; k < 4; ++k) {
            const bool stored = k == 0 || stats;
            for (const std::vector<double> *array :
                 {&run.completion, &run.t_in_fac, &run.t_in_solve, &run.t_in_mod, &run.t_in_bar}) {
                EXPECT_EQ(std::isnan((*array)[k]), !stored) << "process " << k;
                if (stored) {
                    EXPECT_GE((*array)[k], 0.0);
                }
            }
        }
        EXPECT_LT(run.init_finish_time, 2048000000u);
        EXPECT_LT(run.finish_time, 2048000000u);
        EXPECT_EQ(run.verdict, "TEST PASSED\n");
    }
}

TEST(Schedule, FactorsAreBitIdenticalForEveryProcessCountAndBlockOrder) {
    for (int32_t order : {1, 17, 100, 257}) {
        const InProcessRun reference = FactorInProcess(order, 1, 1, 0);
        EXPECT_EQ(reference.verdict, "TEST PASSED\n");
        for (int32_t procs : {1, 2, 3, 4, 6, 8, 15}) {
            for (int32_t block : {1, 3, 8, 16, 64, order}) {
                SCOPED_TRACE(testing::Message() << "n " << order << " P " << procs << " B " << block);
                const InProcessRun run = FactorInProcess(order, procs, block, procs % 2);
                ASSERT_EQ(run.factors.size(), reference.factors.size());
                EXPECT_EQ(memcmp(run.factors.data(), reference.factors.data(),
                                 run.factors.size() * sizeof(double)),
                          0);
                EXPECT_EQ(run.verdict, "TEST PASSED\n");
            }
        }
    }
}

}  // namespace
