// The block kernels against element-by-element references that make the
// same rounded operations in the same order (so the comparison is exact),
// on blocks inside padded storage, so that a write outside the block or a
// wrong leading dimension shows; and the kernels together give L*U = A.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "kernels.h"

namespace {

std::vector<double> RandomBuffer(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    std::vector<double> buffer(size);
    for (double &x : buffer) x = value(gen);
    return buffer;
}

// A diagonal block fit to divide by: a heavy diagonal.
void Dominate(std::vector<double> &d, int32_t m, int32_t s) {
    for (int32_t k = 0; k < m; ++k) d[k + k * s] += 8.0;
}

bool SameBits(const std::vector<double> &x, const std::vector<double> &y) {
    return x.size() == y.size() && memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
}

void RefLu0(double *D, int32_t m, int32_t s) {
    for (int32_t k = 0; k < m; ++k)
        for (int32_t j = k + 1; j < m; ++j) {
            D[k + j * s] = D[k + j * s] / D[k + k * s];
            for (int32_t i = k + 1; i < m; ++i) D[i + j * s] = D[i + j * s] - D[i + k * s] * D[k + j * s];
        }
}

void RefBdiv(double *X, const double *D, int32_t sX, int32_t sD, int32_t mi, int32_t mk) {
    for (int32_t k = 0; k < mk; ++k)
        for (int32_t j = k + 1; j < mk; ++j)
            for (int32_t i = 0; i < mi; ++i) X[i + j * sX] = X[i + j * sX] - X[i + k * sX] * D[k + j * sD];
}

void RefBmodd(const double *D, double *X, int32_t mi, int32_t mj, int32_t sD, int32_t sX) {
    for (int32_t k = 0; k < mi; ++k)
        for (int32_t j = 0; j < mj; ++j) {
            X[k + j * sX] = X[k + j * sX] / D[k + k * sD];
            for (int32_t i = k + 1; i < mi; ++i) X[i + j * sX] = X[i + j * sX] - D[i + k * sD] * X[k + j * sX];
        }
}

void RefBmod(const double *V, const double *W, double *X, int32_t mi, int32_t mj, int32_t mk, int32_t s) {
    for (int32_t k = 0; k < mk; ++k)
        for (int32_t j = 0; j < mj; ++j)
            for (int32_t i = 0; i < mi; ++i) X[i + j * s] = X[i + j * s] - V[i + k * s] * W[k + j * s];
}

struct Shape {
    int32_t mi, mj, mk;
};

// Square, rectangular partial blocks, sizes of 1, and empty ones.
// The row counts 16, 32 and 64 take the instances with fixed lengths.
const Shape kShapes[] = {{1, 1, 1},   {2, 3, 1},  {1, 4, 3},  {5, 3, 4},  {16, 16, 16}, {7, 16, 3},
                         {17, 5, 9},  {4, 33, 8}, {0, 3, 2},  {3, 0, 2},  {3, 2, 0},    {-1, 2, 2},
                         {2, -3, 2},  {2, 2, -1}, {8, 7, 2},  {64, 64, 64}, {32, 5, 32}, {16, 3, 7},
                         {64, 9, 16}, {33, 32, 32}};

int32_t Rows(int32_t m) { return m > 0 ? m : 1; }

TEST(Kernels, DaxpyMatchesTheReferenceAndLeavesTheRestAlone) {
    for (int32_t m : {-3, 0, 1, 2, 3, 7, 8, 15, 16, 17, 63, 64, 100}) {
        SCOPED_TRACE(m);
        std::vector<double> y = RandomBuffer(120, 1), x = RandomBuffer(120, 2), want = y;
        for (int32_t t = 0; t < m; ++t) want[5 + t] = want[5 + t] + x[9 + t] * -0.375;
        daxpy(&y[5], &x[9], m, -0.375);
        EXPECT_TRUE(SameBits(y, want));
    }
}

TEST(Kernels, Lu0MatchesTheReference) {
    for (int32_t m : {-1, 0, 1, 2, 3, 5, 8, 16, 17, 64}) {
        SCOPED_TRACE(m);
        const int32_t s = Rows(m) + 3;
        std::vector<double> d = RandomBuffer(static_cast<size_t>(s) * (Rows(m) + 1), 3);
        Dominate(d, m, s);
        std::vector<double> want = d;
        RefLu0(want.data(), m, s);
        lu0(d.data(), m, s);
        EXPECT_TRUE(SameBits(d, want));
    }
}

TEST(Kernels, BdivBmoddBmodMatchTheReferenceOnEveryShape) {
    for (const Shape &shape : kShapes) {
        SCOPED_TRACE(testing::Message() << shape.mi << "x" << shape.mj << "x" << shape.mk);
        const int32_t ri = Rows(shape.mi), rj = Rows(shape.mj), rk = Rows(shape.mk);
        // bdiv and bmodd take a leading dimension per block: each block gets
        // its own, so that one used for the other shows. bmod takes one for
        // all three, as in lu.
        const int32_t s = std::max({ri, rj, rk}) + 2, sX = s + 3, sD = s + 1;
        auto block = [](int32_t cols, int32_t lead, unsigned seed) {
            return RandomBuffer(static_cast<size_t>(lead) * (cols + 1), seed);
        };

        // bdiv: X is mi x mk, D is mk x mk.
        std::vector<double> X = block(rk, sX, 4), D = block(rk, sD, 5);
        Dominate(D, shape.mk, sD);
        std::vector<double> want = X;
        RefBdiv(want.data(), D.data(), sX, sD, shape.mi, shape.mk);
        bdiv(X.data(), D.data(), sX, sD, shape.mi, shape.mk);
        EXPECT_TRUE(SameBits(X, want)) << "bdiv";

        // bmodd: D is mi x mi, X is mi x mj.
        X = block(rj, sX, 6);
        D = block(ri, sD, 7);
        Dominate(D, shape.mi, sD);
        want = X;
        RefBmodd(D.data(), want.data(), shape.mi, shape.mj, sD, sX);
        bmodd(D.data(), X.data(), shape.mi, shape.mj, sD, sX);
        EXPECT_TRUE(SameBits(X, want)) << "bmodd";

        // bmod: V is mi x mk, W is mk x mj, X is mi x mj.
        const std::vector<double> V = block(rk, s, 8), W = block(rj, s, 9);
        X = block(rj, s, 10);
        want = X;
        RefBmod(V.data(), W.data(), want.data(), shape.mi, shape.mj, shape.mk, s);
        bmod(V.data(), W.data(), X.data(), shape.mi, shape.mj, shape.mk, s);
        EXPECT_TRUE(SameBits(X, want)) << "bmod";
    }
}

TEST(Kernels, DegenerateOrdersChangeOnlyWhatTheyMust) {
    std::vector<double> one = {3.5};
    lu0(one.data(), 1, 1);
    EXPECT_EQ(one[0], 3.5);

    std::vector<double> X = RandomBuffer(12, 11), D = {4.0}, before = X;
    bdiv(X.data(), D.data(), 4, 1, 4, 1);  // mk = 1: nothing to eliminate
    EXPECT_TRUE(SameBits(X, before));

    // bmodd with one row divides it by D(0,0), nothing else.
    std::vector<double> row = {8.0, 99.0, -2.0, 99.0, 1.0, 99.0};
    bmodd(D.data(), row.data(), 1, 3, 1, 2);
    EXPECT_EQ(row, (std::vector<double>{2.0, 99.0, -0.5, 99.0, 0.25, 99.0}));
}

// The four kernels in the schedule's order over a whole matrix, one
// process: the stored L (with diagonal) times the unit upper U gives A.
TEST(Kernels, TogetherTheyFactorAWholeMatrix) {
    for (int32_t B : {1, 4, 8, 37}) {
        SCOPED_TRACE(B);
        const int32_t n = 37;
        std::vector<double> A = RandomBuffer(static_cast<size_t>(n) * n, 12);
        Dominate(A, n, n);
        std::vector<double> F = A;
        double *f = F.data();
        for (int32_t k = 0; k < n; k += B) {
            const int32_t kl = std::min(k + B, n), mk = kl - k;
            lu0(&f[k + k * n], mk, n);
            for (int32_t i = kl; i < n; i += B) bdiv(&f[i + k * n], &f[k + k * n], n, n, std::min(B, n - i), mk);
            for (int32_t j = kl; j < n; j += B) bmodd(&f[k + k * n], &f[k + j * n], mk, std::min(B, n - j), n, n);
            for (int32_t i = kl; i < n; i += B)
                for (int32_t j = kl; j < n; j += B)
                    bmod(&f[i + k * n], &f[k + j * n], &f[i + j * n], std::min(B, n - i), std::min(B, n - j), mk, n);
        }
        double worst = 0.0;
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = 0; j < n; ++j) {
                double sum = 0.0;
                for (int32_t t = 0; t <= std::min(i, j); ++t) {
                    const double l = f[i + t * n];
                    const double u = t == j ? 1.0 : f[t + j * n];
                    sum += l * u;
                }
                worst = std::max(worst, std::fabs(sum - A[i + j * n]));
            }
        EXPECT_LT(worst, 1e-12 * n * 10.0);
    }
}

}  // namespace
