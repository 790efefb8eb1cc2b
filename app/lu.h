// Shared declarations of the LU program: run parameters, the shared run
// record, the local timing record, the clock and the phases that main runs.
#ifndef LU_H
#define LU_H

#include <stdint.h>

#include "zavi.h"

// The built-in defaults of -n, -p and -b, which the usage text shows.
constexpr int32_t kDefaultOrder = 128;
constexpr int32_t kDefaultProcesses = 1;
constexpr int32_t kDefaultBlockOrder = 16;

// Run parameters (options.cpp). Set by main alone before the first spawn,
// read-only afterwards.
extern int32_t n;           // order of the matrix
extern int32_t P;           // processes in the run
extern int32_t block_size;  // order of the blocks
extern int dostats;         // -s: every process times itself, report all rows
extern int doprint;         // -o: print the matrix before and after
extern int test_result;     // -t: check the factors
extern int32_t num_rows;    // process grid, num_rows <= num_cols
extern int32_t num_cols;

// Microseconds within a 2048-second window of the time of day.
typedef uint32_t ClockTicks;

struct RunRecord {
    double *t_in_fac;    // per process: diagonal phase
    double *t_in_solve;  // per process: perimeter phase
    double *t_in_mod;    // per process: interior phase
    double *t_in_bar;    // per process: waiting in barriers
    double *completion;  // per process: whole time in lu
    ClockTicks start_time;
    ClockTicks finish_time;
    ClockTicks init_finish_time;
    int32_t next_id;
    zavi_barrier_t run_barrier;
    zavi_lock_t id_lock;
};

struct LocalTimes {
    double t_in_fac;
    double t_in_solve;
    double t_in_mod;
    double t_in_bar;
};

// Shared state (setup.cpp).
extern double *a;    // n x n, element (i, j) at a[i + j*n]
extern double *rhs;  // n
extern RunRecord *Global;

// Options and banner (options.cpp).
enum OptionOutcome { kOptionsRun, kOptionsHelp, kOptionsRefused };
OptionOutcome ParseOptions(int argc, char **argv);  // sets the run parameters
void PrintUsage(void);
void PrintBanner(void);
void SetGrid(void);  // num_rows x num_cols from P
int32_t LargestOrder(void);  // largest n whose matrix this machine can address

// Clock and error line (clock.cpp).
ClockTicks ClockFromTime(int64_t seconds, int64_t microseconds);
ClockTicks read_clock(void);
double elapsed_ticks(ClockTicks earlier, ClockTicks later);
void printerr(const char *message);

// A run (setup.cpp), as main drives it: StartRun sets the grid up, the
// shared state, the other processes and the test problem; FinishRun is
// main's own share of the factorization and the wait for the others.
// Between the two the matrix holds the test problem.
void StartRun(void);
void FinishRun(void);

// Its steps (setup.cpp).
void AllocateShared(void);  // a, rhs, Global and its arrays, or ends the run
void FreeShared(void);      // what AllocateShared took; the program itself frees nothing
void InitRecord(void);      // run_barrier, id_lock, next_id
void LaunchProcesses(void); // P - 1 further processes, each in SlaveStart
void JoinProcesses(void);   // waits for those P - 1

// The factorization (factor.cpp).
void SlaveStart(void *unused);
void OneSolve(int32_t n, int32_t B, int32_t proc_num, int32_t dostats);
double TouchA(int32_t B, int32_t proc_num);
int32_t BlockOwner(int32_t I, int32_t J);
void lu(int32_t n, int32_t B, int32_t proc_num, LocalTimes *lc, int32_t dostats);

// min(k + B, n) for 0 <= k < n and B >= 1, without overflow for any B.
inline int32_t BlockEnd(int32_t k, int32_t B, int32_t n) { return B < n - k ? k + B : n; }

// Test problem and check (problem.cpp).
void InitA(double *rhs);
void PrintA(void);
void CheckResult(int32_t n, double *a, double *rhs);

// Report (report.cpp).
void PrintStatistics(void);
void PrintTiming(void);

#endif
