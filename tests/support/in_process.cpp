// The in-process run: the program's own run sequence (run.h), the check
// as in main, then a copy of what the run left and the release of its
// memory.
#include "in_process.h"

#include <gtest/gtest.h>

#include <cmath>

#include "capture.h"
#include "params.h"
#include "problem.h"
#include "run.h"
#include "state.h"

InProcessRun FactorInProcess(int32_t order, int32_t procs, int32_t block, int stats) {
    n = order;
    P = procs;
    block_size = block;
    dostats = stats;
    SetUpRun();
    LaunchProcesses();
    InitA(rhs);
    // Written while the others wait at their first barrier, which main
    // reaches only in FactorAndJoin: they store their times after it.
    double *arrays[] = {Global->completion, Global->t_in_fac, Global->t_in_solve, Global->t_in_mod,
                        Global->t_in_bar};
    for (double *array : arrays)
        for (int32_t k = 0; k < P; ++k) array[k] = std::nan("");
    Global->init_finish_time = Global->finish_time = 0xffffffffu;
    FactorAndJoin();

    InProcessRun run;
    run.factors.assign(a, a + static_cast<size_t>(n) * n);
    run.completion.assign(Global->completion, Global->completion + P);
    run.t_in_fac.assign(Global->t_in_fac, Global->t_in_fac + P);
    run.t_in_solve.assign(Global->t_in_solve, Global->t_in_solve + P);
    run.t_in_mod.assign(Global->t_in_mod, Global->t_in_mod + P);
    run.t_in_bar.assign(Global->t_in_bar, Global->t_in_bar + P);
    run.init_finish_time = Global->init_finish_time;
    run.finish_time = Global->finish_time;
    run.next_id = Global->next_id;
    run.verdict = StdoutOf([] { CheckResult(n, a, rhs); });

    FreeShared();
    return run;
}
