// The test problem (a seeded random matrix with a weighted diagonal and
// the row sums as right-hand side), its printing, and the check of the
// factors against the all-ones solution.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "clock.h"
#include "params.h"
#include "problem.h"
#include "state.h"

void InitA(double *right_side) {
    srand48(1);
    // Row index fastest: the k-th draw lands at index k.
    for (int32_t j = 0; j < n; ++j) {
        for (int32_t i = 0; i < n; ++i) {
            a[i + j * n] = static_cast<double>(lrand48()) / 32767.0;
            if (i == j) a[i + j * n] = a[i + j * n] * 10.0;
        }
    }
    for (int32_t i = 0; i < n; ++i) right_side[i] = 0.0;
    for (int32_t j = 0; j < n; ++j)
        for (int32_t i = 0; i < n; ++i) right_side[i] = right_side[i] + a[i + j * n];
}

void PrintA(void) {
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) printf("%8.1f ", a[i + j * n]);
        printf("\n");
    }
}

void CheckResult(int32_t order, const double *factors, const double *right_side) {
    double *y = static_cast<double *>(malloc(static_cast<size_t>(order) * sizeof(double)));
    if (y == nullptr) {
        printerr("Could not malloc memory for y\n");
        exit(-1);
    }
    for (int32_t i = 0; i < order; ++i) y[i] = right_side[i];
    // L y = rhs, column by column.
    for (int32_t j = 0; j < order; ++j) {
        y[j] = y[j] / factors[j + j * order];
        for (int32_t i = j + 1; i < order; ++i) y[i] = y[i] - factors[i + j * order] * y[j];
    }
    // U x = y, unit diagonal, column by column from the last.
    for (int32_t j = order - 1; j >= 0; --j)
        for (int32_t i = 0; i < j; ++i) y[i] = y[i] - factors[i + j * order] * y[j];

    bool failed = false;
    double diff = 0.0;
    for (int32_t j = 0; j < order; ++j) {
        const double d = y[j] - 1.0;
        // Written so that a NaN difference fails too: a component that is
        // not a number is no solution.
        if (!(fabs(d) <= 1e-5)) {
            failed = true;
            diff = d;
        }
    }
    if (failed)
        printf("TEST FAILED: (%.5f diff)\n", diff);
    else
        printf("TEST PASSED\n");
    free(y);
}
