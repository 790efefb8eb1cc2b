// Many runs of lu-dump with random parameters, bounded in size, whose
// factors must all be the single-process factors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "run_program.h"

namespace {

// Random (n, P, B) from a seed that a failure names (LU_STRESS_SEED
// repeats it); the factors of each run are the factors of P = 1, B = n.
TEST(Stress, RandomRunsGiveTheSingleProcessFactors) {
    const char *seed_text = getenv("LU_STRESS_SEED");
    const unsigned seed = seed_text ? static_cast<unsigned>(strtoul(seed_text, nullptr, 10)) : 20261222u;
    std::mt19937 draw(seed);
    std::map<int, std::string> single;
    for (int run = 0; run < 24; ++run) {
        const int n = std::uniform_int_distribution<int>(1, 120)(draw);
        const int p = std::uniform_int_distribution<int>(1, 24)(draw);
        const int b = std::uniform_int_distribution<int>(1, n + 4)(draw);
        SCOPED_TRACE("seed " + std::to_string(seed) + ": lu-dump -n " + std::to_string(n) + " -p " +
                     std::to_string(p) + " -b " + std::to_string(b));
        if (!single.count(n)) {
            const Result one = RunProgram(LU_DUMP_PROGRAM, {"-n", std::to_string(n), "-p", "1", "-b", std::to_string(n)});
            ASSERT_EQ(one.status, 0);
            single[n] = one.out;
        }
        const Result r = RunProgram(LU_DUMP_PROGRAM,
                                    {"-n", std::to_string(n), "-p", std::to_string(p), "-b", std::to_string(b)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.size(), static_cast<size_t>(n) * n * 8);
        EXPECT_TRUE(r.out == single[n]) << "the factors differ";
    }
}

}  // namespace
