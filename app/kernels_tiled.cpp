// The tiled kernel set, linked into lu-tiled (and its tests) in place of
// kernels.cpp: the routines of kernels.h, fast on a host with vector
// registers, but a different workload. They group the work differently
// (tiles held in registers, transposes, software prefetch); each says
// below how its elements still receive their contributions in the order
// of kernels.h, which keeps the factors the defined set's, bit for bit.
#include "kernels.h"

#include <string.h>

namespace {

// The two runs never overlap in any call the kernels make.
inline void axpy(double *__restrict y, const double *__restrict x, int32_t m, double alpha) {
    for (int32_t t = 0; t < m; ++t) y[t] = y[t] + x[t] * alpha;
}

}  // namespace

void daxpy(double *y, const double *x, int32_t m, double alpha) { axpy(y, x, m, alpha); }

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
// calls give them; only the loads and stores of X are saved. V, W and X
// may be parts of one block as long as the elements they touch are apart.
//
// daxpy adds x * (-w); here the product x * w is subtracted. Rounding to
// nearest is symmetric, so x * (-w) is exactly -(x * w), and adding it is
// exactly the subtraction: the same bits, without a negation per step.
template <int RV, int C>
inline void update_tile(const double *__restrict V, int32_t sV, const double *__restrict W, int32_t sW,
                        double *__restrict X, int32_t sX, int32_t mk) {
    v4 acc[C][RV];
    for (int c = 0; c < C; ++c)
        for (int r = 0; r < RV; ++r) acc[c][r] = load4(X + 4 * r + c * sX);
    for (int32_t k = 0; k < mk; ++k) {
        v4 v[RV];
        for (int r = 0; r < RV; ++r) v[r] = load4(V + 4 * r + k * sV);
        for (int c = 0; c < C; ++c) {
            const double w = W[k + c * sW];
            for (int r = 0; r < RV; ++r) acc[c][r] = acc[c][r] - v[r] * w;
        }
    }
    for (int c = 0; c < C; ++c)
        for (int r = 0; r < RV; ++r) store4(X + 4 * r + c * sX, acc[c][r]);
}

// Rows [i0, mi) of C columns of X, fewer than 4 rows: one element at a
// time, contributions in increasing k.
template <int C>
inline void update_rows(const double *V, int32_t sV, const double *W, int32_t sW, double *X, int32_t sX, int32_t i0,
                        int32_t mi, int32_t mk) {
    for (int c = 0; c < C; ++c)
        for (int32_t i = i0; i < mi; ++i) {
            double x = X[i + c * sX];
            for (int32_t k = 0; k < mk; ++k) x = x - V[i + k * sV] * W[k + c * sW];
            X[i + c * sX] = x;
        }
}

// C columns of X: tiles of 8 rows, then of 4, then single rows.
template <int C>
inline void update_columns(const double *V, int32_t sV, const double *W, int32_t sW, double *X, int32_t sX,
                           int32_t mi, int32_t mk) {
    int32_t i = 0;
    for (; i + 8 <= mi; i += 8) update_tile<2, C>(V + i, sV, W, sW, X + i, sX, mk);
    if (i + 4 <= mi) {
        update_tile<1, C>(V + i, sV, W, sW, X + i, sX, mk);
        i += 4;
    }
    update_rows<C>(V, sV, W, sW, X, sX, i, mi, mk);
}

// X = X - V * W, X: mi x mj, V: mi x mk, W: mk x mj, each element with its
// contributions in increasing k: what the kernels' loops of daxpy calls
// give every element of X they update by a product.
void update(const double *V, int32_t sV, const double *W, int32_t sW, double *X, int32_t sX, int32_t mi, int32_t mj,
            int32_t mk) {
    if (mi <= 0 || mj <= 0 || mk <= 0) return;
    int32_t j = 0;
    for (; j + 6 <= mj; j += 6) {
        // The next group's columns of X are asked for now, while this group
        // computes: columns lie s doubles apart, mostly on pages of their
        // own, where the hardware finds each stream too late for the first
        // tiles of a group.
        const int32_t next = mj - (j + 6) < 6 ? mj - (j + 6) : 6;
        for (int32_t c = 0; c < next; ++c)
            for (int32_t i = 0; i < mi; i += 8) __builtin_prefetch(X + i + (j + 6 + c) * sX, 1, 3);
        update_columns<6>(V, sV, W + j * sW, sW, X + j * sX, sX, mi, mk);
    }
    const double *w = W + j * sW;
    double *x = X + j * sX;
    switch (mj - j) {
        case 5: update_columns<5>(V, sV, w, sW, x, sX, mi, mk); break;
        case 4: update_columns<4>(V, sV, w, sW, x, sX, mi, mk); break;
        case 3: update_columns<3>(V, sV, w, sW, x, sX, mi, mk); break;
        case 2: update_columns<2>(V, sV, w, sW, x, sX, mi, mk); break;
        case 1: update_columns<1>(V, sV, w, sW, x, sX, mi, mk); break;
    }
}

}  // namespace

// bmod: elements of X are independent, so they are computed tile by
// tile, each with its contributions in increasing k.
void bmod(const double *V, const double *W, double *X, int32_t mi, int32_t mj, int32_t mk, int32_t s) {
    update(V, s, W, s, X, s, mi, mj, mk);
}

// bdiv: column k is final once steps 0 .. k-1 are done, so a group of
// columns takes the contributions of all the columns left of it as one
// product, then those from within the group, each element in increasing k.
void bdiv(double *X, const double *D, int32_t sX, int32_t sD, int32_t mi, int32_t mk) {
    constexpr int32_t kGroup = 6;
    for (int32_t j0 = 0; j0 < mk; j0 += kGroup) {
        const int32_t j1 = mk - j0 < kGroup ? mk : j0 + kGroup;
        update(X, sX, D + j0 * sD, sD, X + j0 * sX, sX, mi, j1 - j0, j0);
        for (int32_t k = j0; k < j1; ++k)
            for (int32_t j = k + 1; j < j1; ++j) axpy(X + j * sX, X + k * sX, mi, -D[k + j * sD]);
    }
}

namespace {

typedef long long i4 __attribute__((vector_size(32)));

// Elements of x and y (numbered 0-3 and 4-7) picked into one vector: GCC
// and clang name the same operation differently.
#if defined(__clang__)
#define PICK(x, y, i, j, k, l) __builtin_shufflevector(x, y, i, j, k, l)
#else
#define PICK(x, y, i, j, k, l) __builtin_shuffle(x, y, i4{i, j, k, l})
#endif

// Rows of four columns from the columns' four-element runs, and back: the
// turn is its own inverse.
inline void turn4(v4 &a, v4 &b, v4 &c, v4 &d) {
    const v4 t0 = PICK(a, b, 0, 4, 1, 5), t1 = PICK(a, b, 2, 6, 3, 7);
    const v4 t2 = PICK(c, d, 0, 4, 1, 5), t3 = PICK(c, d, 2, 6, 3, 7);
    a = PICK(t0, t2, 0, 1, 4, 5);
    b = PICK(t0, t2, 2, 3, 6, 7);
    c = PICK(t1, t3, 0, 1, 4, 5);
    d = PICK(t1, t3, 2, 3, 6, 7);
}

#undef PICK

// The triangle of one band of 8 rows for 4 columns of X, D and X at the
// band's first row (D on its diagonal). Held as one register per row
// across the 4 columns, a step's 4 divisions are one vector division and
// each row's update one vector product and difference; every element gets
// the same operations, in the same order, as column by column.
inline void solve_band(const double *D, int32_t sD, double *X, int32_t sX) {
    v4 row[8];
    for (int h = 0; h < 2; ++h) {
        v4 *r = row + 4 * h;
        for (int c = 0; c < 4; ++c) r[c] = load4(X + 4 * h + c * sX);
        turn4(r[0], r[1], r[2], r[3]);
    }
    for (int k = 0; k < 8; ++k) {
        const double *d_k = D + k * sD;
        row[k] = row[k] / d_k[k];
        for (int r = k + 1; r < 8; ++r) row[r] = row[r] - d_k[r] * row[k];
    }
    for (int h = 0; h < 2; ++h) {
        v4 *r = row + 4 * h;
        turn4(r[0], r[1], r[2], r[3]);
        for (int c = 0; c < 4; ++c) store4(X + 4 * h + c * sX, r[c]);
    }
}

// The triangle of rows [r0, r1) for columns [j0, mj) of X: k outer across
// the columns, as in bmodd's loop, so that the divisions of different
// columns, which are independent, overlap, where one column's are a chain.
void solve_rows(const double *D, int32_t sD, double *X, int32_t sX, int32_t r0, int32_t r1, int32_t j0,
                int32_t mj) {
    for (int32_t k = r0; k < r1; ++k) {
        const double *d_k = D + k * sD;
        for (int32_t j = j0; j < mj; ++j) {
            double *x_j = X + j * sX;
            const double q = x_j[k] / d_k[k];
            x_j[k] = q;
            for (int32_t r = k + 1; r < r1; ++r) x_j[r] = x_j[r] - d_k[r] * q;
        }
    }
}

}  // namespace

// bmodd: columns are independent and row k is final after step k, so a band of
// rows takes the contributions of all the rows above it as one product,
// then solves within the band: each element gets its contributions in
// increasing k and its division after them.
void bmodd(const double *D, double *X, int32_t mi, int32_t mj, int32_t sD, int32_t sX) {
    constexpr int32_t kBand = 8;
    for (int32_t r0 = 0; r0 < mi; r0 += kBand) {
        const int32_t r1 = mi - r0 < kBand ? mi : r0 + kBand;
        update(D + r0, sD, X, sX, X + r0, sX, r1 - r0, mj, r0);
        int32_t j = 0;
        if (r1 - r0 == kBand)
            for (; j + 4 <= mj; j += 4) solve_band(D + r0 + r0 * sD, sD, X + r0 + j * sX, sX);
        solve_rows(D, sD, X, sX, r0, r1, j, mj);
    }
}
