// The dense block kernels: the interface that every kernel set meets.
//
// Storage. A block is a pointer to its top-left element, its rows and
// columns, and a leading dimension s: element (r, c) lies at [r + c*s],
// each column contiguous. The schedule passes the matrix order as every
// leading dimension, so blocks are windows of the matrix, updated in
// place: no copies, no allocation. The kernels keep no state and use no
// globals. For a factored diagonal block D, L_D is its lower triangle with
// the diagonal, U_D the unit upper triangle whose strict part is D's.
//
// Arithmetic. Every product and every sum is rounded on its own (the build
// forbids contraction into fused multiply-adds, and -ffast-math); the
// divisions are true divisions. Each kernel is defined below as a loop
// nest of daxpy calls, loops in increasing order, and a daxpy of factor -q
// adds x[t] * -q to y[t] for every t of its run. What makes a kernel set
// legal: every element receives its contributions one by one in the order
// that these loop nests give them, each the same product and sum, and is
// divided (where it is) after the same contributions. The order of the
// elements within one daxpy, or of elements that no contribution links,
// is free. So the factors are the same, bit for bit, for every kernel set,
// block order and process count.
#ifndef KERNELS_H
#define KERNELS_H

#include <stdint.h>

// y[t] = y[t] + x[t]*alpha, t = 0 .. m-1; nothing for m <= 0.
// y, x: contiguous runs of m doubles that do not overlap.
void daxpy(double *y, const double *x, int32_t m, double alpha);

// D = L_D * U_D in place, right-looking, no pivoting, no pivot test.
// D: m x m, leading dimension s.
// For k, for j > k: D(k,j) /= D(k,k); daxpy(D(k+1:m, j), D(k+1:m, k), -D(k,j)).
void lu0(double *D, int32_t m, int32_t s);

// X = X * U_D^-1. X: mi x mk, leading dimension sX; D: mk x mk, factored,
// leading dimension sD, only its strict upper part read.
// For k, for j > k: daxpy(X(:,j), X(:,k), -D(k,j)).
void bdiv(double *X, const double *D, int32_t sX, int32_t sD, int32_t mi, int32_t mk);

// X = L_D^-1 * X. D: mi x mi, factored, leading dimension sD, only its
// diagonal and strict lower part read; X: mi x mj, leading dimension sX.
// For k, for j: X(k,j) /= D(k,k); daxpy(X(k+1:mi, j), D(k+1:mi, k), -X(k,j)).
void bmodd(const double *D, double *X, int32_t mi, int32_t mj, int32_t sD, int32_t sX);

// X = X - V * W. V: mi x mk, W: mk x mj, X: mi x mj, all with leading
// dimension s; V and W only read.
// For k, for j: daxpy(X(:,j), V(:,k), -W(k,j)).
void bmod(const double *V, const double *W, double *X, int32_t mi, int32_t mj, int32_t mk, int32_t s);

#endif
