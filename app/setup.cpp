// The shared state of a run: its allocation, the record's lock, barrier
// and counter, and the start and join of the other processes.
#include <stdint.h>
#include <stdlib.h>

#include "lu.h"

double *a = nullptr;
double *rhs = nullptr;
RunRecord *Global = nullptr;

namespace {

[[noreturn]] void OutOfMemory(const char *message) {
    printerr(message);
    exit(-1);
}

}  // namespace

void AllocateShared(void) {
    // n <= LargestOrder(), so these sizes cannot wrap.
    a = static_cast<double *>(malloc(static_cast<size_t>(n) * static_cast<size_t>(n) * sizeof(double)));
    if (a == nullptr) OutOfMemory("Could not malloc memory for a\n");
    rhs = static_cast<double *>(malloc(static_cast<size_t>(n) * sizeof(double)));
    if (rhs == nullptr) OutOfMemory("Could not malloc memory for rhs\n");
    Global = static_cast<RunRecord *>(malloc(sizeof(RunRecord)));
    if (Global == nullptr) OutOfMemory("Could not malloc memory for Global\n");
    const size_t bytes = static_cast<size_t>(P) * sizeof(double);
    Global->t_in_fac = static_cast<double *>(malloc(bytes));
    Global->t_in_mod = static_cast<double *>(malloc(bytes));
    Global->t_in_solve = static_cast<double *>(malloc(bytes));
    Global->t_in_bar = static_cast<double *>(malloc(bytes));
    Global->completion = static_cast<double *>(malloc(bytes));
    if (Global->t_in_fac == nullptr) OutOfMemory("Could not malloc memory for Global->t_in_fac\n");
    if (Global->t_in_mod == nullptr) OutOfMemory("Could not malloc memory for Global->t_in_mod\n");
    if (Global->t_in_solve == nullptr) OutOfMemory("Could not malloc memory for Global->t_in_solve\n");
    if (Global->t_in_bar == nullptr) OutOfMemory("Could not malloc memory for Global->t_in_bar\n");
    if (Global->completion == nullptr) OutOfMemory("Could not malloc memory for Global->completion\n");
}

void InitRecord(void) {
    zavi_barrier_init(&Global->run_barrier);
    zavi_lock_init(&Global->id_lock);
    Global->next_id = 0;
}

void LaunchProcesses(void) {
    for (int32_t i = 1; i < P; ++i) zavi_spawn(SlaveStart, nullptr, 0);
}

// After the last wait every other process has ended and all it stored into
// the record and the matrix is visible here.
void JoinProcesses(void) {
    for (int32_t i = 1; i < P; ++i) zavi_wait();
}
