// The figures' own behaviour: sums of counts (also of unequal service
// tables), the phases of the image's functions, a cleared stretch, and an
// ended process's functions compacted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output/figures.h"

namespace {

// Checks how counts are summed, sorted into phases, cleared and compacted, with small hand-made
// inputs whose results can be worked out by eye. Some fills a Counts with a different multiple of
// k in each scalar field, so a field that is dropped or added into another changes an expected
// number. The tests share no state: each builds its own figures, fills chosen entries and then
// compares. The last one reads through ForEachFunction both before and after Compact, since
// per_function is empty afterwards.
Counts Some(uint64_t k, size_t services) {
    Counts c;
    c.instructions[kKernels] = k;
    c.instructions[kRuntime] = 2 * k;
    c.instructions[kRest] = 3 * k;
    c.loads = 4 * k;
    c.stores = 5 * k;
    c.memfences = 6 * k;
    c.yields = 7 * k;
    for (size_t s = 0; s < services; ++s) c.calls.push_back(k * (s + 1));
    return c;
}

TEST(Figures, CountsAddEveryFieldAndTheLongerTableOfCalls) {
    struct Sum {
        size_t left_services, right_services;
    };
    // The pairs cover tables of equal length, an empty one on either side, and a left table that
    // has to grow.
    for (const Sum &s : {Sum{3, 3}, Sum{0, 2}, Sum{2, 0}, Sum{1, 4}}) {
        SCOPED_TRACE(std::to_string(s.left_services) + " + " + std::to_string(s.right_services));
        Counts sum = Some(1, s.left_services);
        sum.Add(Some(10, s.right_services));
        EXPECT_EQ(sum.instructions[kKernels], 11u);
        EXPECT_EQ(sum.instructions[kRuntime], 22u);
        EXPECT_EQ(sum.instructions[kRest], 33u);
        EXPECT_EQ(sum.Total(), 66u);
        EXPECT_EQ((std::vector<uint64_t>{sum.loads, sum.stores, sum.memfences, sum.yields}),
                  (std::vector<uint64_t>{44, 55, 66, 77}));
        const size_t services = std::max(s.left_services, s.right_services);
        // Fatal, because the loop below indexes calls up to this size.
        ASSERT_EQ(sum.calls.size(), services);
        uint64_t calls = 0;
        for (size_t k = 0; k < services; ++k) {
            // A service past the end of one table adds zero from that side: for {1, 4} the sums
            // are 11, 20, 30 and 40.
            const uint64_t want = (k < s.left_services ? k + 1 : 0) + (k < s.right_services ? 10 * (k + 1) : 0);
            EXPECT_EQ(sum.calls[k], want) << k;
            calls += want;
        }
        EXPECT_EQ(sum.Calls(), calls);
    }
}

TEST(Figures, EachKernelByItsPlainNameIsAPhaseAndTheRestAreTwo) {
    const std::vector<Function> functions = {
        {0, 4, "", kRest},  // the image's "no function"
        {4, 8, "bmod(double const*, double const*, double*, int, int, int, int)", kKernels},
        {8, 12, "zavi_barrier", kRuntime},
        {12, 16, "main", kRest},
        {16, 20, "bdiv(double*, double const*, int, int, int, int)", kKernels},
        {20, 24, "bmod(double const*, double*, int)", kKernels},  // an overload: the same phase
        {24, 28, "lu0", kKernels},
    };
    const Phases phases = Phases::Of(functions);
    EXPECT_EQ(phases.names, (std::vector<std::string>{"run-time", "rest", "bmod", "bdiv", "lu0"}));
    // Each entry indexes names: 0 for kRuntime, 1 for kRest, and from 2 on the kernels in order of
    // first appearance. Both bmod signatures give 2, as only the text before the parenthesis
    // counts.
    EXPECT_EQ(phases.of, (std::vector<uint16_t>{1, 2, 0, 1, 3, 2, 4}));
    const Phases none = Phases::Of({});
    EXPECT_EQ(none.names, (std::vector<std::string>{"run-time", "rest"}));
    EXPECT_TRUE(none.of.empty());
}

TEST(Figures, ClearStartsTheStretchAgainAtTheClockWithEveryCountZero) {
    // The first three arguments size per_function, calls and cache in turn; the flag decides
    // whether cache has entries at all.
    ProcessFigures f(3, 4, 2, true);
    EXPECT_EQ(f.per_function.size(), 3u);
    EXPECT_EQ(f.counts.calls.size(), 4u);
    ASSERT_EQ(f.cache.size(), 2u);
    f.counts = Some(5, 4);
    f.per_function[1] = {1, 2, 3};
    f.cache[1].references = 9;
    f.cache[1].l2.misses = 3;
    f.Clear(1234);
    EXPECT_EQ(f.stretch_start, 1234u);
    EXPECT_EQ(f.counts.Total(), 0u);
    EXPECT_EQ((std::vector<uint64_t>{f.counts.loads, f.counts.stores, f.counts.memfences, f.counts.yields}),
              (std::vector<uint64_t>{0, 0, 0, 0}));
    EXPECT_EQ(f.counts.calls, (std::vector<uint64_t>{0, 0, 0, 0}));  // as many services as before
    for (const FunctionCounts &fc : f.per_function) EXPECT_EQ(fc.instructions + fc.loads + fc.stores, 0u);
    EXPECT_EQ(f.cache.size(), 2u);
    EXPECT_EQ(f.cache[1].references + f.cache[1].l2.misses, 0u);
    EXPECT_TRUE(ProcessFigures(1, 1, 5, false).cache.empty());  // no cache, no phases' counts
}

}  // namespace

// An ended process keeps the functions it executed only, and reports them as before.
TEST(ProcessFigures, CompactKeepsEveryExecutedFunctionInOrder) {
    ProcessFigures f(1000, 3, 2, false);
    // Filled out of index order, so the ascending list expected below cannot come from the order
    // of insertion.
    f.per_function[7] = {5, 2, 1};
    f.per_function[3] = {1, 0, 0};
    f.per_function[999] = {9, 9, 9};
    f.per_function[500] = {0, 4, 0};  // no instructions: not executed
    const auto listed = [&f] {
        std::vector<std::pair<size_t, uint64_t>> out;
        f.ForEachFunction([&out](size_t k, const FunctionCounts &c) { out.push_back({k, c.instructions + c.loads}); });
        return out;
    };
    const auto before = listed();
    // Each value is instructions plus loads, so function 7 gives 5 + 2 = 7. Function 500 is left
    // out despite its 4 loads.
    EXPECT_EQ(before, (std::vector<std::pair<size_t, uint64_t>>{{3, 1}, {7, 7}, {999, 18}}));
    f.Compact();
    EXPECT_TRUE(f.per_function.empty());
    EXPECT_EQ(listed(), before);
    f.Compact();  // again: nothing changes
    EXPECT_EQ(listed(), before);
    // per_function is already empty here, so Clear must also drop what Compact kept.
    f.Clear(0);
    EXPECT_TRUE(listed().empty());
}
