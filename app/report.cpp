// The statistics and timing blocks printed after the run.
#include <stdio.h>

#include "params.h"
#include "report.h"
#include "state.h"

namespace {

// One column of the table reduced over the processes; the average is left to the caller, which
// divides sum by P.
struct Summary {
    double sum, min, max;
};

// Over processes 0 .. P-1, in that order, strict comparisons.
Summary Summarize(const double *x) {
    // Seeding all three from process 0 lets the loop start at 1, but requires P >= 1. With P = 3
    // and x = {5, 2, 9} the result is sum 16, min 2, max 9.
    Summary s = {x[0], x[0], x[0]};
    for (int32_t k = 1; k < P; ++k) {
        if (s.max < x[k]) s.max = x[k];
        if (x[k] < s.min) s.min = x[k];
        s.sum = s.sum + x[k];
    }
    return s;
}

}  // namespace

void PrintStatistics(void) {
    const RunRecord *g = Global;
    Summary total = {}, fac = {}, solve = {}, mod = {}, bar = {};
    // Without dostats, OneSolve stores times for process 0 alone; the other entries still hold
    // whatever malloc left and must not be read.
    if (dostats) {
        total = Summarize(g->completion);
        fac = Summarize(g->t_in_fac);
        solve = Summarize(g->t_in_solve);
        mod = Summarize(g->t_in_mod);
        bar = Summarize(g->t_in_bar);
    }
    printf("                            PROCESS STATISTICS\n");
    printf("              Total      Diagonal     Perimeter      Interior       Barrier\n");
    printf(" Proc         Time         Time         Time           Time          Time\n");
    // Process 0 times itself in every run, so its row needs no condition.
    printf("    0    %10.0f    %10.0f    %10.0f    %10.0f    %10.0f\n", g->completion[0], g->t_in_fac[0],
           g->t_in_solve[0], g->t_in_mod[0], g->t_in_bar[0]);
    if (dostats) {
        for (int32_t k = 1; k < P; ++k)
            printf("  %3d    %10.0f    %10.0f    %10.0f    %10.0f    %10.0f\n", k, g->completion[k],
                   g->t_in_fac[k], g->t_in_solve[k], g->t_in_mod[k], g->t_in_bar[k]);
        const double p = static_cast<double>(P);
        printf("  Avg    %10.0f    %10.0f    %10.0f    %10.0f    %10.0f\n", total.sum / p, fac.sum / p,
               solve.sum / p, mod.sum / p, bar.sum / p);
        // Each column's extreme is found on its own, so one row can mix values from different
        // processes.
        printf("  Min    %10.0f    %10.0f    %10.0f    %10.0f    %10.0f\n", total.min, fac.min, solve.min,
               mod.min, bar.min);
        printf("  Max    %10.0f    %10.0f    %10.0f    %10.0f    %10.0f\n", total.max, fac.max, solve.max,
               mod.max, bar.max);
    }
    printf("\n");
}

// Raw readings, and differences in signed 32-bit arithmetic: a total whose
// window wrapped prints as a negative number.
void PrintTiming(ClockTicks start) {
    // InitRecord zeroes this field, so the store must come after it and before the reads below.
    Global->start_time = start;
    const RunRecord *g = Global;
    printf("                            TIMING INFORMATION\n");
    printf("Start time                        : %16d\n", static_cast<int32_t>(g->start_time));
    printf("Initialization finish time        : %16d\n", static_cast<int32_t>(g->init_finish_time));
    printf("Overall finish time               : %16d\n", static_cast<int32_t>(g->finish_time));
    // A difference of 3000000000 ticks prints as -1294967296.
    printf("Total time with initialization    : %16d\n",
           static_cast<int32_t>(g->finish_time - g->start_time));
    // Process 0 takes init_finish_time after the touch pass and its barrier, so this span covers
    // lu and the closing barrier only.
    printf("Total time without initialization : %16d\n",
           static_cast<int32_t>(g->finish_time - g->init_finish_time));
    printf("\n");
}
