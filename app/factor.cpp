// The parallel factorization: each process's start and timed run, the
// touch pass over its own blocks, block ownership, and the block schedule.
#include <stdio.h>
#include <stdlib.h>

#include "kernels.h"
#include "lu.h"

void SlaveStart(void *) {
    // next_id is only touched while id_lock is held: the lock's acquire and
    // release order these plain accesses.
    zavi_lock(&Global->id_lock);
    const int32_t proc_num = Global->next_id;
    Global->next_id = proc_num + 1;
    zavi_unlock(&Global->id_lock);
    OneSolve(n, block_size, proc_num, dostats);
}

void OneSolve(int32_t n, int32_t B, int32_t proc_num, int32_t dostats) {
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

    const bool timing = proc_num == 0 || dostats;
    ClockTicks start = 0;
    if (timing) start = read_clock();
    lu(n, B, proc_num, lc, dostats);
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
// block rows inner, column segment by column segment.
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

// Two-dimensional cyclic: block rows modulo num_cols, block columns modulo
// num_rows, the latter scaled by num_cols.
int32_t BlockOwner(int32_t I, int32_t J) { return (I % num_cols) + (J % num_rows) * num_cols; }

void lu(int32_t n, int32_t B, int32_t proc_num, LocalTimes *lc, int32_t dostats) {
    const bool timing = proc_num == 0 || dostats;
    for (int32_t k = 0, K = 0; k < n; k = BlockEnd(k, B, n), ++K) {
        const int32_t kl = BlockEnd(k, B, n);
        const int32_t mk = kl - k;
        double *diagonal = &a[k + k * n];
        ClockTicks t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5 = 0, t6 = 0;

        if (timing) t1 = read_clock();
        if (BlockOwner(K, K) == proc_num) lu0(diagonal, mk, n);
        if (timing) t2 = read_clock();

        zavi_barrier(&Global->run_barrier, P);
        if (timing) t3 = read_clock();

        // Perimeter: block column K below the diagonal, then block row K
        // right of it.
        for (int32_t i = kl, I = K + 1; i < n; i = BlockEnd(i, B, n), ++I) {
            if (BlockOwner(I, K) != proc_num) continue;
            bdiv(&a[i + k * n], diagonal, n, n, BlockEnd(i, B, n) - i, mk);
        }
        for (int32_t j = kl, J = K + 1; j < n; j = BlockEnd(j, B, n), ++J) {
            if (BlockOwner(K, J) != proc_num) continue;
            bmodd(diagonal, &a[k + j * n], mk, BlockEnd(j, B, n) - j, n, n);
        }
        if (timing) t4 = read_clock();

        zavi_barrier(&Global->run_barrier, P);
        if (timing) t5 = read_clock();

        // Interior: block rows outer, block columns inner.
        for (int32_t i = kl, I = K + 1; i < n; i = BlockEnd(i, B, n), ++I) {
            const int32_t il = BlockEnd(i, B, n);
            for (int32_t j = kl, J = K + 1; j < n; j = BlockEnd(j, B, n), ++J) {
                if (BlockOwner(I, J) != proc_num) continue;
                bmod(&a[i + k * n], &a[k + j * n], &a[i + j * n], il - i, BlockEnd(j, B, n) - j, mk, n);
            }
        }

        if (timing) {
            t6 = read_clock();
            lc->t_in_fac += elapsed_ticks(t1, t2);
            lc->t_in_solve += elapsed_ticks(t3, t4);
            lc->t_in_mod += elapsed_ticks(t5, t6);
            // Both barrier gaps summed modulo 2^32 first, converted once.
            lc->t_in_bar += static_cast<double>(static_cast<uint32_t>((t3 - t2) + (t5 - t4)));
        }
    }
}
