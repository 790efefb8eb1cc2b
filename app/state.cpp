// The shared state of a run: its allocation (the matrix on a cache line),
// the record's initial values and, for runs inside a test, its release.
#include <stdint.h>
#include <stdlib.h>

#include "clock.h"
#include "params.h"
#include "state.h"

double *a = nullptr;
double *rhs = nullptr;
RunRecord *Global = nullptr;

namespace {

// A cache line on the machines the program is measured on.
constexpr uintptr_t kLineBytes = 64;

// What malloc gave for the matrix, which a points into.
char *a_block = nullptr;

[[noreturn]] void OutOfMemory(const char *message) {
    printerr(message);
    exit(-1);
}

}  // namespace

void AllocateShared(void) {
    // n <= LargestOrder(), so these sizes cannot wrap, even with the slack
    // below (n * n * 8 stays more than 200 KB under 2^32 on 32 bits).
    //
    // The matrix starts on a cache line. malloc aligns to 16 bytes on
    // x86-64 and to 8 on the 32-bit target (its large blocks start that far
    // past a page), which splits loads of a column across two lines (every
    // other 32-byte vector on x86-64) and makes each tile of the tiled
    // kernels touch two lines per column; starting on a line removes both
    // when n is a multiple of 8. The slack is never freed, like the matrix
    // itself.
    const size_t a_bytes = static_cast<size_t>(n) * static_cast<size_t>(n) * sizeof(double);
    a_block = static_cast<char *>(malloc(a_bytes + kLineBytes - 1));
    if (a_block == nullptr) OutOfMemory("Could not malloc memory for a\n");
    const uintptr_t skip = (kLineBytes - reinterpret_cast<uintptr_t>(a_block) % kLineBytes) % kLineBytes;
    a = reinterpret_cast<double *>(a_block + skip);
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

void FreeShared(void) {
    double *arrays[] = {Global->t_in_fac, Global->t_in_mod, Global->t_in_solve, Global->t_in_bar,
                        Global->completion};
    for (double *array : arrays) free(array);
    free(Global);
    free(rhs);
    free(a_block);
    Global = nullptr;
    a = rhs = nullptr;
    a_block = nullptr;
}

void InitRecord(void) {
    zavi_barrier_init(&Global->run_barrier);
    zavi_lock_init(&Global->id_lock);
    Global->next_id = 0;
    // Process 0 stores the last two, and the report the first: until then
    // they read as 0, not as whatever malloc left.
    Global->start_time = 0;
    Global->finish_time = 0;
    Global->init_finish_time = 0;
}
