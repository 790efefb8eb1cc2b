// Which column each phase's time goes into: runs in-process over kernels
// that do nothing but pause in one phase, 40 ms in all. The slow phase's
// column holds at least its pauses; every other column, whose phases take
// microseconds, stays below half of them even on a busy machine.
#include <gtest/gtest.h>

#include "in_process.h"
#include "slow_kernels.h"

namespace {

TEST(PhaseTimes, EachPhaseIsTimedInItsOwnColumn) {
    // n = 64 in blocks of 16: 4 diagonal blocks, 12 perimeter blocks and
    // 14 interior blocks, all of process 0 at P = 1.
    const struct {
        int32_t phase;
        const char *column;
        int32_t calls;
    } phases[] = {{kDiagonalPhase, "Diagonal", 4}, {kPerimeterPhase, "Perimeter", 12}, {kInteriorPhase, "Interior", 14}};
    for (const auto &slow : phases) {
        SCOPED_TRACE(slow.column);
        slow_phase = slow.phase;
        pause_microseconds = 40000 / slow.calls;
        const InProcessRun run = FactorInProcess(64, 1, 16, 0);
        slow_phase = kNoPhase;
        const double columns[] = {run.t_in_fac[0], run.t_in_solve[0], run.t_in_mod[0], run.t_in_bar[0]};
        const double paused = static_cast<double>(slow.calls) * pause_microseconds;
        for (int32_t c = 0; c < 4; ++c) {
            if (c == slow.phase - 1) EXPECT_GE(columns[c], paused) << "column " << c;
            else EXPECT_LT(columns[c], paused / 2) << "column " << c;
        }
        EXPECT_GE(run.completion[0], paused);
    }
}

}  // namespace
