// Dense block kernels. Every product and every sum is rounded on its own
// (the build forbids contraction into fused multiply-adds) and the loop
// orders are fixed: they decide the order in which contributions reach an
// element, which keeps the factors bit-identical for every block order and
// process count.
#include "kernels.h"

#include <string.h>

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

namespace {

// Four doubles operated on element by element: the compiler maps it to
// the machine's vector registers, or to scalar code where it has none.
typedef double v4 __attribute__((vector_size(32)));

inline v4 load4(const double *p) {
    v4 v;
    memcpy(&v, p, sizeof v);
    return v;
}

inline void store4(double *p, v4 v) { memcpy(p, &v, sizeof v); }

// One (4*RV) x C tile of X = X - V * W held in registers for the whole k
// loop: each element still receives its mk contributions in increasing k,
// each a separate product and sum, exactly as the column-by-column daxpy
// calls give them; only the loads and stores of X are saved.
template <int RV, int C>
inline void bmod_tile(const double *__restrict V, const double *__restrict W, double *__restrict X, int32_t mk,
                      int32_t s) {
    v4 acc[C][RV];
    for (int c = 0; c < C; ++c)
        for (int r = 0; r < RV; ++r) acc[c][r] = load4(X + 4 * r + c * s);
    for (int32_t k = 0; k < mk; ++k) {
        v4 v[RV];
        for (int r = 0; r < RV; ++r) v[r] = load4(V + 4 * r + k * s);
        for (int c = 0; c < C; ++c) {
            const double w = -W[k + c * s];
            for (int r = 0; r < RV; ++r) acc[c][r] = acc[c][r] + v[r] * w;
        }
    }
    for (int c = 0; c < C; ++c)
        for (int r = 0; r < RV; ++r) store4(X + 4 * r + c * s, acc[c][r]);
}

// Rows [i0, mi) of columns [j0, j0 + C) of X, fewer than 4 rows: one
// element at a time, contributions in increasing k.
template <int C>
inline void bmod_rows(const double *V, const double *W, double *X, int32_t i0, int32_t mi, int32_t mk, int32_t s) {
    for (int c = 0; c < C; ++c)
        for (int32_t i = i0; i < mi; ++i) {
            double x = X[i + c * s];
            for (int32_t k = 0; k < mk; ++k) x = x + V[i + k * s] * -W[k + c * s];
            X[i + c * s] = x;
        }
}

// Columns [j, j + C) of X: tiles of 8 rows, then of 4, then single rows.
template <int C>
inline void bmod_columns(const double *V, const double *W, double *X, int32_t mi, int32_t mk, int32_t s) {
    int32_t i = 0;
    for (; i + 8 <= mi; i += 8) bmod_tile<2, C>(V + i, W, X + i, mk, s);
    if (i + 4 <= mi) {
        bmod_tile<1, C>(V + i, W, X + i, mk, s);
        i += 4;
    }
    bmod_rows<C>(V, W, X, i, mi, mk, s);
}

}  // namespace

// X = X - V * W, contributions to each element in increasing k.
// V: mi x mk, W: mk x mj, X: mi x mj, all with leading dimension s.
// As if for k, for j: X(:,j) -= W(k,j) * V(:,k). Elements of X are
// independent, so they are computed tile by tile, each with its
// contributions in the order the loop above gives them.
void bmod(const double *V, const double *W, double *X, int32_t mi, int32_t mj, int32_t mk, int32_t s) {
    if (mi <= 0 || mj <= 0 || mk <= 0) return;
    int32_t j = 0;
    for (; j + 6 <= mj; j += 6) bmod_columns<6>(V, W + j * s, X + j * s, mi, mk, s);
    switch (mj - j) {
        case 5: bmod_columns<5>(V, W + j * s, X + j * s, mi, mk, s); break;
        case 4: bmod_columns<4>(V, W + j * s, X + j * s, mi, mk, s); break;
        case 3: bmod_columns<3>(V, W + j * s, X + j * s, mi, mk, s); break;
        case 2: bmod_columns<2>(V, W + j * s, X + j * s, mi, mk, s); break;
        case 1: bmod_columns<1>(V, W + j * s, X + j * s, mi, mk, s); break;
    }
}
