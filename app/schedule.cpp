// The block schedule: the process grid, block ownership, and lu.
#include <math.h>
#include <stdint.h>

#include "clock.h"
#include "kernels.h"
#include "params.h"
#include "schedule.h"
#include "state.h"
#include "zavi.h"

int32_t num_rows = 0;
int32_t num_cols = 0;

// The largest divisor of P that is at most its integer square root, and
// its cofactor.
void SetGrid(void) {
    int32_t rows = static_cast<int32_t>(sqrt(static_cast<double>(P)));
    int32_t cols = P / rows;
    while (rows * cols != P) {
        --rows;
        cols = P / rows;
    }
    num_rows = rows;
    num_cols = cols;
}

// Two-dimensional cyclic: block rows modulo num_cols, block columns modulo
// num_rows, the latter scaled by num_cols.
int32_t BlockOwner(int32_t I, int32_t J) { return (I % num_cols) + (J % num_rows) * num_cols; }

void lu(int32_t order, int32_t B, int32_t proc_num, LocalTimes *lc, int32_t stats) {
    const bool timing = proc_num == 0 || stats;
    for (int32_t k = 0, K = 0; k < order; k = BlockEnd(k, B, order), ++K) {
        const int32_t kl = BlockEnd(k, B, order);
        const int32_t mk = kl - k;
        double *diagonal = &a[k + k * order];
        ClockTicks t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5 = 0, t6 = 0;

        if (timing) t1 = read_clock();
        if (BlockOwner(K, K) == proc_num) lu0(diagonal, mk, order);
        if (timing) t2 = read_clock();

        zavi_barrier(&Global->run_barrier, P);
        if (timing) t3 = read_clock();

        // Perimeter: block column K below the diagonal, then block row K
        // right of it.
        for (int32_t i = kl, I = K + 1; i < order; i = BlockEnd(i, B, order), ++I) {
            if (BlockOwner(I, K) != proc_num) continue;
            bdiv(&a[i + k * order], diagonal, order, order, BlockEnd(i, B, order) - i, mk);
        }
        for (int32_t j = kl, J = K + 1; j < order; j = BlockEnd(j, B, order), ++J) {
            if (BlockOwner(K, J) != proc_num) continue;
            bmodd(diagonal, &a[k + j * order], mk, BlockEnd(j, B, order) - j, order, order);
        }
        if (timing) t4 = read_clock();

        zavi_barrier(&Global->run_barrier, P);
        if (timing) t5 = read_clock();

        // Interior: block rows outer, block columns inner.
        for (int32_t i = kl, I = K + 1; i < order; i = BlockEnd(i, B, order), ++I) {
            const int32_t il = BlockEnd(i, B, order);
            for (int32_t j = kl, J = K + 1; j < order; j = BlockEnd(j, B, order), ++J) {
                if (BlockOwner(I, J) != proc_num) continue;
                bmod(&a[i + k * order], &a[k + j * order], &a[i + j * order], il - i, BlockEnd(j, B, order) - j, mk, order);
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
