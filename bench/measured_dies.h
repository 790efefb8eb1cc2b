// Which processors share a die, from the time a line takes to pass between
// each pair of them: the hops fall into a short cluster (within a die) and
// a long one (across dies), and the dies are the groups that short hops
// join.
#ifndef BENCH_MEASURED_DIES_H
#define BENCH_MEASURED_DIES_H

#include <stddef.h>

#include <string>
#include <vector>

struct MeasuredDies {
    // Indices into the hop matrix, ascending within a die; the dies in the
    // order of their first member.
    std::vector<std::vector<int>> dies;
    // The short cluster's largest hop and the long cluster's smallest; both
    // the largest hop when all hops form one cluster (one die).
    double short_max = 0.0, long_min = 0.0;
    // Pairs on one die by the map whose own hop is a long one: a map the
    // hops do not all agree with (the processors moved while measured, or a
    // pair was measured while another program held one of its processors).
    size_t disagreeing = 0;
};

// Two clusters only when the long one's smallest hop is at least this many
// times the short one's largest: otherwise the spread is noise on one die.
constexpr double kDieGap = 1.5;

// `hop` is square and symmetric (the diagonal is not read), at least 1 x 1.
// Hops that form one cluster make one die: the hops alone cannot tell a
// die from processors that all lie apart, which only their size says.
MeasuredDies FindDies(const std::vector<std::vector<double>> &hop);

// The map as a TOML array of arrays of processor numbers, `cpus[index]`
// for each index: "[[0, 2], [1, 3]]".
std::string DiesText(const std::vector<std::vector<int>> &dies, const std::vector<int> &cpus);

#endif
