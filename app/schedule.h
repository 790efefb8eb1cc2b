// The block schedule: the process grid, block ownership and lu, the
// factorization as one process runs it.
#ifndef SCHEDULE_H
#define SCHEDULE_H

#include <stdint.h>

// The process grid, num_rows x num_cols = P with num_rows <= num_cols; set
// once by SetGrid, read only by BlockOwner.
extern int32_t num_rows;
extern int32_t num_cols;
void SetGrid(void);
int32_t BlockOwner(int32_t I, int32_t J);

// A process's phase times, summed over the steps of lu.
struct LocalTimes {
    double t_in_fac;
    double t_in_solve;
    double t_in_mod;
    double t_in_bar;
};

// Factors the global matrix a of order `order`, in blocks of order B, as
// process proc_num: its own blocks, two barriers per step. Times the phases
// into lc for process 0, and for every process when stats is set.
void lu(int32_t order, int32_t B, int32_t proc_num, LocalTimes *lc, int32_t stats);

// min(k + B, end) for 0 <= k < end and B >= 1, without overflow for any B.
inline int32_t BlockEnd(int32_t k, int32_t B, int32_t end) { return B < end - k ? k + B : end; }

#endif
