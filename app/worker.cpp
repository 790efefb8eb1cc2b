// Each process's start, its number, its timed share of the run and the
// touch pass over its own blocks.
#include <stdio.h>
#include <stdlib.h>

#include "clock.h"
#include "params.h"
#include "schedule.h"
#include "state.h"
#include "worker.h"
#include "zavi.h"

void SlaveStart(void *) {
    // next_id is only touched while id_lock is held: the lock's acquire and
    // release order these plain accesses.
    zavi_lock(&Global->id_lock);
    const int32_t proc_num = Global->next_id;
    Global->next_id = proc_num + 1;
    zavi_unlock(&Global->id_lock);
    OneSolve(n, block_size, proc_num, dostats);
}

void OneSolve(int32_t order, int32_t B, int32_t proc_num, int32_t stats) {
    LocalTimes *lc = static_cast<LocalTimes *>(malloc(sizeof(LocalTimes)));
    if (lc == nullptr) {
        fprintf(stderr, "Proc %d could not malloc memory for lc\n", proc_num);
        exit(-1);
    }
    lc->t_in_fac = 0.0;
    lc->t_in_solve = 0.0;
    lc->t_in_mod = 0.0;
    lc->t_in_bar = 0.0;

    // Main arrives only after it has built the test problem.
    zavi_barrier(&Global->run_barrier, P);
    // The reads are the point of the pass; the volatile store keeps the
    // compiler from dropping them along with the unused sum.
    volatile double touched = TouchA(B, proc_num);
    (void)touched;
    zavi_barrier(&Global->run_barrier, P);

    const bool timing = proc_num == 0 || stats;
    ClockTicks start = 0;
    if (timing) start = read_clock();
    lu(order, B, proc_num, lc, stats);
    ClockTicks end = 0;
    if (timing) end = read_clock();

    // Released: every process has finished lu, the factors are complete.
    zavi_barrier(&Global->run_barrier, P);

    if (timing) {
        const ClockTicks finish = read_clock();
        Global->t_in_fac[proc_num] = lc->t_in_fac;
        Global->t_in_solve[proc_num] = lc->t_in_solve;
        Global->t_in_mod[proc_num] = lc->t_in_mod;
        Global->t_in_bar[proc_num] = lc->t_in_bar;
        Global->completion[proc_num] = elapsed_ticks(start, end);
        if (proc_num == 0) {
            Global->finish_time = finish;
            Global->init_finish_time = start;
        }
    }
}

// Reads every element of the caller's blocks once, block columns outer,
// block rows inner, column segment by column segment. Like InitA and
// PrintA it works on the global matrix of order n; only its block order
// comes as an argument.
double TouchA(int32_t B, int32_t proc_num) {
    double sum = 0.0;
    for (int32_t J = 0, j0 = 0; j0 < n; ++J, j0 = BlockEnd(j0, B, n)) {
        const int32_t jl = BlockEnd(j0, B, n);
        for (int32_t I = 0, i0 = 0; i0 < n; ++I, i0 = BlockEnd(i0, B, n)) {
            if (BlockOwner(I, J) != proc_num) continue;
            const int32_t il = BlockEnd(i0, B, n);
            for (int32_t j = j0; j < jl; ++j)
                for (int32_t i = i0; i < il; ++i) sum += a[i + j * n];
        }
    }
    return sum;
}
