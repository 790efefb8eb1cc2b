// What each of the P processes runs: its start, its number and its timed
// share of the run.
#ifndef WORKER_H
#define WORKER_H

#include <stdint.h>

void SlaveStart(void *unused);  // the entry of every process, main's too
void OneSolve(int32_t order, int32_t B, int32_t proc_num, int32_t stats);
double TouchA(int32_t B, int32_t proc_num);  // reads the caller's blocks of a once

#endif
