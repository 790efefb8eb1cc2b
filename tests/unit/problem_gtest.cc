// The test problem, its printing and the check of the factors.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "params.h"
#include "problem.h"
#include "state.h"

namespace {

// Points the globals at vectors of order m for the duration of a test.
struct Problem {
    // These own the storage that a and rhs point into, so a Problem must outlive every use of the
    // two globals.
    std::vector<double> matrix, vector;
};

void UseProblem(Problem &p, int32_t m) {
    n = m;
    // The pointers are taken after both assignments, which may move the storage.
    p.matrix.assign(static_cast<size_t>(m) * m, 0.0);
    p.vector.assign(m, 0.0);
    a = p.matrix.data();
    rhs = p.vector.data();
}

std::string Printed() { return StdoutOf(PrintA); }

TEST(TestProblem, OrderTwoHasTheSeededDrawsInStorageOrder) {
    Problem p;
    UseProblem(p, 2);
    InitA(rhs);
    // The comparison is exact, so the order of operations counts: divide by 32767 first, then
    // multiply the diagonal by 10. The draws run down the columns, which puts the second one in
    // a[1], row 1 of column 0.
    EXPECT_EQ(a[0], 89400484 / 32767.0 * 10.0);
    EXPECT_EQ(a[1], 976015093 / 32767.0);
    EXPECT_EQ(a[2], 1792756325 / 32767.0);
    EXPECT_EQ(a[3], 721524505 / 32767.0 * 10.0);
    EXPECT_NEAR(a[0], 27283.695, 1e-3);
    EXPECT_NEAR(a[3], 220198.524, 1e-3);
    // Each right-hand side is its row's sum, added up from column 0, so the exact solution is all
    // ones.
    EXPECT_EQ(rhs[0], (0.0 + a[0]) + a[2]);
    EXPECT_EQ(rhs[1], (0.0 + a[1]) + a[3]);
    EXPECT_NEAR(rhs[0], 81995.946, 1e-3);
    EXPECT_NEAR(rhs[1], 249985.050, 1e-3);
    // Printing goes by rows although storage goes by columns: a[2] follows a[0].
    EXPECT_EQ(Printed(), " 27283.7  54712.3 \n 29786.5 220198.5 \n");
}

// The second call finds the old sums in rhs, so InitA has to clear them as well as restart its
// draws.
TEST(TestProblem, BuiltAgainItIsTheSameBits) {
    Problem p;
    UseProblem(p, 3);
    InitA(rhs);
    const std::vector<double> first = p.matrix, first_rhs = p.vector;
    InitA(rhs);
    EXPECT_EQ(p.matrix, first);
    EXPECT_EQ(p.vector, first_rhs);
}

// A matrix of order 1 is already its own L, with U equal to 1, so it can be checked without
// factoring.
TEST(TestProblem, OrderOneIsItsOwnSolution) {
    Problem p;
    UseProblem(p, 1);
    InitA(rhs);
    EXPECT_EQ(rhs[0], a[0]);
    EXPECT_EQ(StdoutOf([] { CheckResult(n, a, rhs); }), "TEST PASSED\n");
}

// The first number outgrows its eight columns and is printed whole. Its .25 is an exact tie and
// rounds to the even .2, while -0.05 is stored slightly beyond the tie and gives -0.1.
TEST(TestProblem, WideAndNegativeValuesWidenTheirField) {
    Problem p;
    UseProblem(p, 2);
    a[0] = -123456789.25;
    a[1] = 0.04;
    a[2] = -0.05;
    a[3] = 7.0;
    EXPECT_EQ(Printed(), "-123456789.2     -0.1 \n     0.0      7.0 \n");
}

struct CheckCase {
    const char *what;
    int32_t m;
    std::vector<double> factors;  // column-major L and unit-upper U
    std::vector<double> rhs;
    const char *verdict;
};

// With these factors both substitutions hand back a finite right-hand side unchanged, so a row's
// rhs is directly the solution that gets compared with 1.
std::vector<double> Identity(int32_t m) {
    std::vector<double> id(static_cast<size_t>(m) * m, 0.0);
    for (int32_t k = 0; k < m; ++k) id[k + k * m] = 1.0;
    return id;
}

TEST(Check, VerdictIsTheLastFailingComponentsSignedDifference) {
    // 1.0 + 1e-5 is rounded, so it may land on either side of the limit. The first loop steps down
    // until the difference fits, the second climbs to the last double that still does.
    double edge = 1.0 + 1e-5;  // the largest component still within 1e-5
    while (edge - 1.0 > 1e-5) edge = std::nextafter(edge, 0.0);
    while (std::nextafter(edge, 2.0) - 1.0 <= 1e-5) edge = std::nextafter(edge, 2.0);
    const double past = std::nextafter(edge, 2.0);
    const double nan = std::nan("");

    // L = [2 0; 1 4], U = [1 0.5; 0 1]: both substitutions matter.
    const std::vector<double> lu2 = {2.0, 1.0, 0.5, 4.0};
    // For "both fail", forward substitution gives 3/2 = 1.5 and (6.5 - 1.5)/4 = 1.25; going back,
    // the first component is 1.5 - 0.5 * 1.25 = 0.875. The differences are -0.125 and 0.25, and
    // the last one is printed.
    const CheckCase cases[] = {
        {"exact", 2, lu2, {3.0, 5.5}, "TEST PASSED\n"},
        {"both fail, last wins", 2, lu2, {3.0, 6.5}, "TEST FAILED: (0.25000 diff)\n"},
        {"below one", 4, Identity(4), {1.5, 1.0, 0.25, 1.0}, "TEST FAILED: (-0.75000 diff)\n"},
        {"edge passes", 3, Identity(3), {edge, 1.0, 2.0 - edge}, "TEST PASSED\n"},
        {"just past", 3, Identity(3), {1.0, past, 1.0}, "TEST FAILED: (0.00001 diff)\n"},
        {"just below", 3, Identity(3), {1.0, 1.0, 1.0 - (past - 1.0)}, "TEST FAILED: (-0.00001 diff)\n"},
        // 0 * NaN is NaN: one NaN spreads to every component.
        {"nan fails", 3, Identity(3), {1.0, nan, 1.0}, "TEST FAILED: (nan diff)\n"},
        {"infinite", 2, Identity(2), {1.0, INFINITY}, "TEST FAILED: (inf diff)\n"},
        {"zero pivot", 2, {0.0, 1.0, 0.0, 1.0}, {1.0, 1.0}, "TEST FAILED: (-inf diff)\n"},
    };
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> factors = c.factors, right = c.rhs;
        EXPECT_EQ(StdoutOf([&] { CheckResult(c.m, factors.data(), right.data()); }), c.verdict);
        // a and rhs are only read (compared bitwise: NaN != NaN).
        EXPECT_EQ(memcmp(factors.data(), c.factors.data(), factors.size() * sizeof(double)), 0);
        EXPECT_EQ(memcmp(right.data(), c.rhs.data(), right.size() * sizeof(double)), 0);
    }
}

}  // namespace
