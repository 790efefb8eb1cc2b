// The die map that bench/memory_levels draws from the hops between
// processors: which hops count as short, the groups they join, and the
// pairs that disagree with the groups.
#include <gtest/gtest.h>

#include <vector>

#include "measured_dies.h"

namespace {

using Dies = std::vector<std::vector<int>>;

// A matrix of `n` processors from their dies: `within` between two of one
// die, `across` otherwise; then each of `odd` ({i, j, ns}) set both ways.
struct Odd {
    int i, j;
    double ns;
};
std::vector<std::vector<double>> Hops(int n, const Dies &dies, double within, double across,
                                      const std::vector<Odd> &odd = {}) {
    std::vector<int> die(static_cast<size_t>(n));
    for (size_t d = 0; d < dies.size(); ++d)
        for (int k : dies[d]) die[static_cast<size_t>(k)] = static_cast<int>(d);
    std::vector<std::vector<double>> hop(static_cast<size_t>(n), std::vector<double>(static_cast<size_t>(n), 0.0));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            if (i != j)
                // A little spread inside each kind, as measured hops have.
                hop[static_cast<size_t>(i)][static_cast<size_t>(j)] =
                    (die[static_cast<size_t>(i)] == die[static_cast<size_t>(j)] ? within : across) + (i + j) % 5;
    for (const Odd &o : odd)
        hop[static_cast<size_t>(o.i)][static_cast<size_t>(o.j)] = hop[static_cast<size_t>(o.j)][static_cast<size_t>(o.i)] = o.ns;
    return hop;
}

TEST(MeasuredDies, FindsTheDiesThatTheShortHopsJoin) {
    struct Case {
        const char *name;
        std::vector<std::vector<double>> hop;
        Dies dies;
        size_t disagreeing;
    };
    const Case cases[] = {
        {"two interleaved dies", Hops(6, {{0, 2, 4}, {1, 3, 5}}, 45, 200), {{0, 2, 4}, {1, 3, 5}}, 0},
        {"one die: the spread alone is no gap", Hops(5, {{0, 1, 2, 3, 4}}, 45, 0), {{0, 1, 2, 3, 4}}, 0},
        {"a die of one among larger ones", Hops(5, {{0, 1}, {2}, {3, 4}}, 50, 210), {{0, 1}, {2}, {3, 4}}, 0},
        // A pair measured while another program held one of its processors:
        // far slower than any hop across, still not a cluster of its own.
        {"one slow outlier above the cross-die hops", Hops(6, {{0, 1, 2}, {3, 4, 5}}, 45, 200, {{1, 4, 2000}}),
         {{0, 1, 2}, {3, 4, 5}}, 0},
        // A processor that moved while the pairs were measured: short to
        // both groups, which it joins into one; the long pairs inside it
        // (0-2, 0-3, 1-2, 1-3, 1-4, 3-4) are counted.
        {"a processor short to two groups", Hops(5, {{0, 1}, {2, 3}, {4}}, 45, 200, {{4, 0, 47}, {4, 2, 48}}),
         {{0, 1, 2, 3, 4}}, 6},
        {"two processors", Hops(2, {{0, 1}}, 45, 0), {{0, 1}}, 0},
        {"one processor", std::vector<std::vector<double>>{{0.0}}, {{0}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const MeasuredDies map = FindDies(c.hop);
        EXPECT_EQ(map.dies, c.dies);
        EXPECT_EQ(map.disagreeing, c.disagreeing);
        EXPECT_LE(map.short_max, map.long_min);
    }
}

TEST(MeasuredDies, TheClustersBoundsAreTheHopsEitherSideOfTheGap) {
    const MeasuredDies two = FindDies(Hops(4, {{0, 1}, {2, 3}}, 45, 200));
    // Hops 45 + (0 + 1) % 5 and 45 + (2 + 3) % 5 within; 200 + ... across.
    EXPECT_DOUBLE_EQ(two.short_max, 46.0);
    EXPECT_DOUBLE_EQ(two.long_min, 202.0);
    // One cluster: both bounds at its largest hop.
    const MeasuredDies one = FindDies(Hops(4, {{0, 1, 2, 3}}, 45, 0));
    EXPECT_DOUBLE_EQ(one.short_max, 49.0);
    EXPECT_DOUBLE_EQ(one.long_min, 49.0);
}

TEST(MeasuredDies, TheMapAsTomlNamesTheProcessorsThemselves) {
    EXPECT_EQ(DiesText({{0, 2}, {1}}, {3, 5, 8}), "[[3, 8], [5]]");
    EXPECT_EQ(DiesText({{0}}, {0}), "[[0]]");
    EXPECT_EQ(DiesText({}, {}), "[]");
}

}  // namespace
