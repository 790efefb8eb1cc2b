// Dense block kernels. Every product and every sum is rounded on its own
// (the build forbids contraction into fused multiply-adds) and the loop
// orders are fixed: they decide the order in which contributions reach an
// element, which keeps the factors bit-identical for every block order and
// process count.
#include "kernels.h"

namespace {

// The two runs never overlap in any call the kernels make.
inline void axpy(double *__restrict y, const double *__restrict x, int32_t m, double alpha) {
    for (int32_t t = 0; t < m; ++t) y[t] = y[t] + x[t] * alpha;
}

}  // namespace

// y[t] = y[t] + x[t]*alpha, t = 0 .. m-1; nothing for m <= 0.
// y, x: contiguous runs of m doubles that do not overlap.
void daxpy(double *y, const double *x, int32_t m, double alpha) { axpy(y, x, m, alpha); }

// D = L_D * U_D in place, right-looking, no pivoting.
// D: m x m, leading dimension s. Afterwards L_D (with its diagonal) is on
// and below the diagonal, the strict upper part of the unit upper U_D above.
// For k, for j > k: D(k,j) /= D(k,k); D(k+1:m, j) -= D(k,j) * D(k+1:m, k).
void lu0(double *D, int32_t m, int32_t s) {
    for (int32_t k = 0; k < m; ++k) {
        const double *col_k = D + k * s;
        for (int32_t j = k + 1; j < m; ++j) {
            double *col_j = D + j * s;
            const double q = col_j[k] / col_k[k];
            col_j[k] = q;
            axpy(col_j + k + 1, col_k + k + 1, m - k - 1, -q);
        }
    }
}

// X = X * U_D^-1, U_D the unit upper triangle of a factored D.
// X: mi x mk, leading dimension sX; D: mk x mk, leading dimension sD, only
// its strict upper part read. For k, for j > k: X(:,j) -= D(k,j) * X(:,k).
void bdiv(double *X, const double *D, int32_t sX, int32_t sD, int32_t mi, int32_t mk) {
    for (int32_t k = 0; k < mk; ++k) {
        const double *x_k = X + k * sX;
        for (int32_t j = k + 1; j < mk; ++j) axpy(X + j * sX, x_k, mi, -D[k + j * sD]);
    }
}

// X = L_D^-1 * X, L_D the lower triangle (with diagonal) of a factored D.
// D: mi x mi, leading dimension sD; X: mi x mj, leading dimension sX.
// For k, for j: X(k,j) /= D(k,k); X(k+1:mi, j) -= X(k,j) * D(k+1:mi, k).
void bmodd(const double *D, double *X, int32_t mi, int32_t mj, int32_t sD, int32_t sX) {
    for (int32_t k = 0; k < mi; ++k) {
        const double *d_k = D + k * sD;
        for (int32_t j = 0; j < mj; ++j) {
            double *x_j = X + j * sX;
            const double q = x_j[k] / d_k[k];
            x_j[k] = q;
            axpy(x_j + k + 1, d_k + k + 1, mi - k - 1, -q);
        }
    }
}

// X = X - V * W, contributions to each element in increasing k.
// V: mi x mk, W: mk x mj, X: mi x mj, all with leading dimension s.
// For k, for j: X(:,j) -= W(k,j) * V(:,k).
void bmod(const double *V, const double *W, double *X, int32_t mi, int32_t mj, int32_t mk, int32_t s) {
    for (int32_t k = 0; k < mk; ++k) {
        const double *v_k = V + k * s;
        for (int32_t j = 0; j < mj; ++j) axpy(X + j * s, v_k, mi, -W[k + j * s]);
    }
}
