// The shared state of a run: the matrix, the right-hand side and the
// shared run record, which main allocates and sets up while it is alone.
#ifndef STATE_H
#define STATE_H

#include <stdint.h>

#include "clock.h"
#include "zavi.h"

struct RunRecord {
    double *t_in_fac;    // per process: diagonal phase
    double *t_in_solve;  // per process: perimeter phase
    double *t_in_mod;    // per process: interior phase
    double *t_in_bar;    // per process: waiting in barriers
    double *completion;  // per process: whole time in lu
    ClockTicks start_time;        // main's first reading, stored by the report
    ClockTicks finish_time;       // process 0, after its closing barrier
    ClockTicks init_finish_time;  // process 0, as its factorization begins
    int32_t next_id;              // the next process number, under id_lock
    zavi_barrier_t run_barrier;
    zavi_lock_t id_lock;
};

extern double *a;    // n x n, element (i, j) at a[i + j*n]
extern double *rhs;  // n
extern RunRecord *Global;

void AllocateShared(void);  // a, rhs, Global and its arrays for n and P, or ends the run
void InitRecord(void);      // run_barrier, id_lock, next_id = 0, the time stamps 0
void FreeShared(void);      // for runs inside a test; the program itself frees nothing

#endif
