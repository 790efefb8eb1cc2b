// The defined kernel set, the workload of every default binary: each
// kernel is the loop nest of daxpy calls that kernels.h defines, written
// as it stands there, on the blocks in place.
//
// daxpy is inlined into the kernels. On the target, where the row count of
// a block is one of the common block orders, the kernel is instantiated for
// it, so that the compiler knows the trip count of every daxpy whose length
// it is; the calls and their order are the same in every instance. A host
// build keeps one instance: there the fixed lengths measured slower.
#include "kernels.h"

namespace {

// The daxpy of the kernels, y[t] += x[t] * -q for t < m, inlined. It is
// written as y[t] - x[t] * q: rounding to nearest is symmetric, so x * -q
// is exactly -(x * q) and adding it is exactly the subtraction, the same
// bits without a negation per call (on the target the factor then goes
// straight from its load or division into a floating-point register).
// The two runs never overlap in any call the kernels make, which is what
// lets the compiler keep several elements in flight. M > 0 fixes the
// length at compile time; M = 0 takes m.
template <int32_t M>
inline __attribute__((always_inline)) void axpy_neg(double *__restrict y, const double *__restrict x, int32_t m,
                                                    double q) {
    if constexpr (M > 0) {
        // Each call loads its two runs from memory and stores y back: with
        // a known length, the compiler would otherwise keep the run x, the
        // same for every column of a step, in registers from one call to
        // the next, a tile across calls that the workload does not have.
        asm volatile("" ::: "memory");
        // Straight-line code in runs of 16 elements.
#pragma GCC unroll 16
        for (int32_t t = 0; t < M; ++t) y[t] = y[t] - x[t] * q;
    } else {
        // Four trips in one: the loop's own instructions (the increments and
        // the branch) are shared by four updates, of one element each on the
        // target and of one vector each on a host (unrolled after it is
        // vectorised).
#pragma GCC unroll 4
        for (int32_t t = 0; t < m; ++t) y[t] = y[t] - x[t] * q;
    }
}

// The block orders with an instance of their own.
#if defined(__mips__)
constexpr bool kFixedLengths = true;
#else
constexpr bool kFixedLengths = false;
#endif

// For k, for j > k: D(k,j) /= D(k,k); D(k+1:m, j) += D(k+1:m, k) * -D(k,j).
inline void lu0_loops(double *D, int32_t m, int32_t s) {
    for (int32_t k = 0; k < m; ++k) {
        const double *col_k = D + k * s;
        for (int32_t j = k + 1; j < m; ++j) {
            double *col_j = D + j * s;
            const double q = col_j[k] / col_k[k];
            col_j[k] = q;
            axpy_neg<0>(col_j + k + 1, col_k + k + 1, m - k - 1, q);
        }
    }
}

// For k, for j > k: X(:,j) += X(:,k) * -D(k,j), columns of mi (M) rows.
template <int32_t M>
inline void bdiv_loops(double *X, const double *D, int32_t sX, int32_t sD, int32_t mi, int32_t mk) {
    for (int32_t k = 0; k < mk; ++k) {
        const double *x_k = X + k * sX;
        for (int32_t j = k + 1; j < mk; ++j) axpy_neg<M>(X + j * sX, x_k, mi, D[k + j * sD]);
    }
}

// For k, for j: X(k,j) /= D(k,k); X(k+1:mi, j) += D(k+1:mi, k) * -X(k,j).
inline void bmodd_loops(const double *D, double *X, int32_t mi, int32_t mj, int32_t sD, int32_t sX) {
    for (int32_t k = 0; k < mi; ++k) {
        const double *d_k = D + k * sD;
        for (int32_t j = 0; j < mj; ++j) {
            double *x_j = X + j * sX;
            const double q = x_j[k] / d_k[k];
            x_j[k] = q;
            axpy_neg<0>(x_j + k + 1, d_k + k + 1, mi - k - 1, q);
        }
    }
}

// For k, for j: X(:,j) += V(:,k) * -W(k,j), columns of mi (M) rows.
template <int32_t M>
inline void bmod_loops(const double *V, const double *W, double *X, int32_t mi, int32_t mj, int32_t mk,
                       int32_t s) {
    for (int32_t k = 0; k < mk; ++k) {
        const double *v_k = V + k * s;
        for (int32_t j = 0; j < mj; ++j) axpy_neg<M>(X + j * s, v_k, mi, W[k + j * s]);
    }
}

}  // namespace

// The factor -alpha: axpy_neg subtracts.
void daxpy(double *y, const double *x, int32_t m, double alpha) { axpy_neg<0>(y, x, m, -alpha); }

void lu0(double *D, int32_t m, int32_t s) { lu0_loops(D, m, s); }

void bdiv(double *X, const double *D, int32_t sX, int32_t sD, int32_t mi, int32_t mk) {
    switch (kFixedLengths ? mi : 0) {
        case 16: bdiv_loops<16>(X, D, sX, sD, mi, mk); break;
        case 32: bdiv_loops<32>(X, D, sX, sD, mi, mk); break;
        case 64: bdiv_loops<64>(X, D, sX, sD, mi, mk); break;
        default: bdiv_loops<0>(X, D, sX, sD, mi, mk); break;
    }
}

void bmodd(const double *D, double *X, int32_t mi, int32_t mj, int32_t sD, int32_t sX) {
    bmodd_loops(D, X, mi, mj, sD, sX);
}

void bmod(const double *V, const double *W, double *X, int32_t mi, int32_t mj, int32_t mk, int32_t s) {
    switch (kFixedLengths ? mi : 0) {
        case 16: bmod_loops<16>(V, W, X, mi, mj, mk, s); break;
        case 32: bmod_loops<32>(V, W, X, mi, mj, mk, s); break;
        case 64: bmod_loops<64>(V, W, X, mi, mj, mk, s); break;
        default: bmod_loops<0>(V, W, X, mi, mj, mk, s); break;
    }
}
