// The die map from the hops between processors (measured_dies.h): the split of
// the hops into two clusters is the one of least variance within each on
// a logarithmic scale (the hops within a die and across dies differ by a
// factor, and one slow outlier must not make a cluster of its own), and
// the dies are the connected groups of the short hops.
#include "measured_dies.h"

#include <math.h>

#include <algorithm>
#include <numeric>

namespace {

// Where the upper class starts in the split of `sorted` (ascending,
// positive, at least two values) that leaves the least variance within
// the two classes: an index from 1 to the size less one.
size_t UpperClassStart(const std::vector<double> &sorted) {
    const size_t m = sorted.size();
    std::vector<double> logs(m);
    for (size_t k = 0; k < m; ++k) logs[k] = log(std::max(sorted[k], 1e-9));
    const double total = std::accumulate(logs.begin(), logs.end(), 0.0);
    double below = 0.0, best = -1.0;
    size_t split = 1;
    for (size_t k = 1; k < m; ++k) {  // the lower class holds sorted[0, k)
        below += logs[k - 1];
        const double n0 = static_cast<double>(k), n1 = static_cast<double>(m - k);
        const double mean0 = below / n0, mean1 = (total - below) / n1;
        // Between-class variance: the largest one leaves the least within.
        const double between = n0 * n1 * (mean0 - mean1) * (mean0 - mean1);
        if (between > best) {
            best = between;
            split = k;
        }
    }
    return split;
}

size_t Root(std::vector<size_t> &parent, size_t k) {
    while (parent[k] != k) k = parent[k] = parent[parent[k]];
    return k;
}

}  // namespace

MeasuredDies FindDies(const std::vector<std::vector<double>> &hop) {
    const size_t n = hop.size();
    MeasuredDies map;
    std::vector<double> pairs;
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) pairs.push_back(hop[i][j]);
    std::sort(pairs.begin(), pairs.end());
    bool two = false;
    if (pairs.size() >= 2) {
        const size_t split = UpperClassStart(pairs);
        const double below = pairs[split - 1], start = pairs[split];
        two = start >= kDieGap * below;
        map.short_max = two ? below : pairs.back();
        map.long_min = two ? start : pairs.back();
    } else if (!pairs.empty()) {
        map.short_max = map.long_min = pairs[0];  // two processors: one hop, one die
    }
    const auto is_short = [&](size_t i, size_t j) { return !two || hop[i][j] <= map.short_max; };
    std::vector<size_t> parent(n);
    std::iota(parent.begin(), parent.end(), size_t{0});
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j)
            if (is_short(i, j)) parent[Root(parent, i)] = Root(parent, j);
    std::vector<size_t> die_of_root(n, n);
    for (size_t k = 0; k < n; ++k) {
        size_t &die = die_of_root[Root(parent, k)];
        if (die == n) {
            die = map.dies.size();
            map.dies.emplace_back();
        }
        map.dies[die].push_back(static_cast<int>(k));
    }
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j)
            if (Root(parent, i) == Root(parent, j) && !is_short(i, j)) ++map.disagreeing;
    return map;
}
std::string DiesText(const std::vector<std::vector<int>> &dies, const std::vector<int> &cpus) {
    std::string text = "[";
    for (size_t d = 0; d < dies.size(); ++d) {
        text += d ? ", [" : "[";
        for (size_t k = 0; k < dies[d].size(); ++k)
            text += (k ? ", " : "") + std::to_string(cpus[static_cast<size_t>(dies[d][k])]);
        text += "]";
    }
    return text + "]";
}
