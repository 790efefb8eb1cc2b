// Dense block kernels of the factorization. They keep no state and use
// no globals. A block is a pointer to its top-left element, its rows and
// columns, and a leading dimension s: element (r, c) lies at [r + c*s].
#ifndef KERNELS_H
#define KERNELS_H

#include <stdint.h>

void daxpy(double *y, const double *x, int32_t m, double alpha);
void lu0(double *D, int32_t m, int32_t s);
void bdiv(double *X, const double *D, int32_t sX, int32_t sD, int32_t mi, int32_t mk);
void bmodd(const double *D, double *X, int32_t mi, int32_t mj, int32_t sD, int32_t sX);
void bmod(const double *V, const double *W, double *X, int32_t mi, int32_t mj, int32_t mk, int32_t s);

#endif
