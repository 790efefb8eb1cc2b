// Every failure path of the real lu, driven from outside: the preloaded
// fault_inject library makes one chosen allocation, clock reading or
// process start fail. Each path must end with exactly its own message and
// status 255, never a hang or a signal, and print nothing it should not.
// A run that a started process ends while main waits for it is repeated,
// so that a race between the end and the processes still going shows.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr const char *kCannotInject =
    "a sanitizer's run-time must be the first library loaded and owns malloc itself, so a preloaded "
    "library cannot take malloc over; the release build drives these paths";
#elif defined(LU_UNDER_EMULATOR)
constexpr const char *kCannotInject =
    "the target images are static, so a preloaded library never comes into play; the host build "
    "drives these paths";
#else
constexpr const char *kCannotInject = nullptr;
#endif

const std::string kBanner =
    "\nBlocked Dense LU Factorization\n     24 by 24 Matrix\n     3 Processors\n     8 by 8 Element Blocks\n\n\n";

struct FaultCase {
    const char *name;
    std::vector<std::string> env;
    const char *err;      // regex over the whole of stderr
    const char *out;      // regex over the whole of stdout
    int runs = 1;
    std::vector<std::string> args = {"-n", "24", "-p", "3", "-b", "8", "-s", "-t"};
};

// Ended by a started process after the closing barrier, or before the
// first one: main is waiting in zavi_wait, or spinning, when it happens.
// ThreadSanitizer's run-time waits a second at every exit, so its build
// repeats fewer times.
#if defined(__SANITIZE_THREAD__)
constexpr int kRacingRuns = 6;
#else
constexpr int kRacingRuns = 25;
#endif

// lu -n 24 -p 3 -b 8 -s -t: the program's own allocations come in this order:
// a, rhs, the record, its five arrays, one lc per process (3), the check's y.
TEST(Faults, EachFailureEndsWithItsMessageAndStatus255) {
    if (kCannotInject) GTEST_SKIP() << kCannotInject;
    const std::string banner = std::regex_replace(kBanner, std::regex("[.]"), "\\.");
    const std::string until_testing = banner + "(.|\n)*TESTING RESULTS\n";
    const std::string banner2 = std::regex_replace(banner, std::regex("3 Processors"), "2 Processors");
    const FaultCase cases[] = {
        {"a", {"LU_FAIL_MALLOC=1"}, "ERROR: Could not malloc memory for a\n\n", banner.c_str()},
        {"rhs", {"LU_FAIL_MALLOC=2"}, "ERROR: Could not malloc memory for rhs\n\n", banner.c_str()},
        {"record", {"LU_FAIL_MALLOC=3"}, "ERROR: Could not malloc memory for Global\n\n", banner.c_str()},
        {"t_in_fac", {"LU_FAIL_MALLOC=4"}, "ERROR: Could not malloc memory for Global->t_in_fac\n\n", banner.c_str()},
        {"t_in_mod", {"LU_FAIL_MALLOC=5"}, "ERROR: Could not malloc memory for Global->t_in_mod\n\n", banner.c_str()},
        {"t_in_solve", {"LU_FAIL_MALLOC=6"}, "ERROR: Could not malloc memory for Global->t_in_solve\n\n",
         banner.c_str()},
        {"t_in_bar", {"LU_FAIL_MALLOC=7"}, "ERROR: Could not malloc memory for Global->t_in_bar\n\n", banner.c_str()},
        {"completion", {"LU_FAIL_MALLOC=8"}, "ERROR: Could not malloc memory for Global->completion\n\n",
         banner.c_str()},
        // All five arrays are allocated before the first is tested.
        {"first missing array", {"LU_FAIL_MALLOC=8,6"}, "ERROR: Could not malloc memory for Global->t_in_solve\n\n",
         banner.c_str()},
        // The other processes are waiting at the first barrier, or on their way.
        {"first lc", {"LU_FAIL_MALLOC=9"}, "Proc [0-2] could not malloc memory for lc\n", banner.c_str()},
        {"last lc", {"LU_FAIL_MALLOC=11"}, "Proc [0-2] could not malloc memory for lc\n", banner.c_str()},
        {"y", {"LU_FAIL_MALLOC=12"}, "ERROR: Could not malloc memory for y\n\n", until_testing.c_str()},
        {"first clock reading", {"LU_FAIL_CLOCK=1"}, "Invalid argument\nerror in clock macro\n", ""},
        {"a reading in the factorization", {"LU_FAIL_CLOCK=9"}, "Invalid argument\nerror in clock macro\n",
         banner.c_str()},
        {"a reading of another process", {"LU_FAIL_CLOCK=5", "LU_FAIL_CLOCK_IN=other"},
         "Invalid argument\nerror in clock macro\n", banner.c_str()},
        {"second process start", {"LU_FAIL_SPAWN=2"},
         "zavi_spawn: could not start process 2: Resource temporarily unavailable\n", banner.c_str()},
        // With -s each of the two started processes takes 21 readings; the
        // 42nd of theirs is a finish reading, after the closing barrier.
        {"a reading of another process after the closing barrier", {"LU_FAIL_CLOCK=42", "LU_FAIL_CLOCK_IN=other"},
         "Invalid argument\nerror in clock macro\n", banner.c_str(), kRacingRuns},
        {"the same with two processes", {"LU_FAIL_CLOCK=21", "LU_FAIL_CLOCK_IN=other"},
         "Invalid argument\nerror in clock macro\n", banner2.c_str(), kRacingRuns,
         {"-n", "24", "-p", "2", "-b", "8", "-s", "-t"}},
        // Main takes number 0 or not: the last lc is mostly a started one's.
        {"an lc of a started process", {"LU_FAIL_MALLOC=11"}, "Proc [0-2] could not malloc memory for lc\n",
         banner.c_str(), kRacingRuns},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env = c.env;
        env.push_back("LD_PRELOAD=" LU_FAULT_LIBRARY);
        for (int run = 0; run < c.runs; ++run) {
            SCOPED_TRACE(run);
            const Result r = RunProgram(LU_PROGRAM, c.args, 30, env);
            EXPECT_EQ(r.status, 255);
            EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
            EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
            EXPECT_EQ(r.out.find("TEST PASSED"), std::string::npos);
            if (HasFailure()) break;
        }
    }
}

// Every allocation of the host run-time fails in turn, from the first up
// (LU_FAIL_NEW counts those the program's own code makes once main has
// begun): each ends the run with the message of a process that could not
// start and status 255, never std::bad_alloc's abort. The count then
// passes the last allocation, and that run is complete: so every one was
// failed. Twenty processes outgrow the table's first room for records;
// with ZAVI_HOST_PIN=1 the placement reads the processors too.
TEST(Faults, EachAllocationOfTheHostRunTimeFailsWithItsMessageAndStatus255) {
    if (kCannotInject) GTEST_SKIP() << kCannotInject;
    const struct {
        const char *name;
        const char *processes;
        std::vector<std::string> env;
    } cases[] = {
        {"three processes", "3", {}},
        {"twenty processes", "20", {}},
        {"three processes placed", "3", {"ZAVI_HOST_PIN=1"}},
    };
    constexpr int kMostAllocations = 64;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string banner = std::regex_replace(std::regex_replace(kBanner, std::regex("[.]"), "\\."),
                                                      std::regex("3 Processors"), std::string(c.processes) + " Processors");
        int failed = 0;
        for (int k = 1; k <= kMostAllocations; ++k) {
            SCOPED_TRACE(k);
            std::vector<std::string> env = c.env;
            env.push_back("LD_PRELOAD=" LU_FAULT_LIBRARY);
            env.push_back("LU_FAIL_NEW=" + std::to_string(k));
            const Result r = RunProgram(LU_PROGRAM, {"-n", "24", "-p", c.processes, "-b", "8", "-t"}, 30, env);
            if (r.status == 0 && r.err.empty() && r.out.find("TEST PASSED\n") != std::string::npos) break;
            ++failed;
            EXPECT_EQ(r.status, 255);
            EXPECT_TRUE(std::regex_match(r.err, std::regex("zavi_spawn: could not start process [0-9]+: Cannot "
                                                           "allocate memory\n")))
                << r.err;
            EXPECT_TRUE(std::regex_match(r.out, std::regex(banner))) << r.out;
            if (HasFailure()) return;
        }
        EXPECT_GT(failed, 0);  // the run-time allocates: the counts reach it
        EXPECT_LT(failed, kMostAllocations);  // and end in a complete run
    }
}

// zavi_finish and the mark that ZAVI_2 names end the run with status 0
// from a started process too, while main waits in zavi_wait and the other
// started processes spin at a barrier.
TEST(Faults, AStartedProcessEndsTheRunWithFinishOrTheLastMark) {
    const struct {
        const char *how;
        const char *err;
    } ends[] = {
        {"finish", "zavi_finish called \\(end of simulation in native\\)"},
        {"mark", "zavi_simulation_mark 0 \\(native\\) \\(sim from 0 to 0 mark\\)\n"
                 "zavi_simulation_mark FINISH [0-9]+ uzavi\n"},
    };
    for (const auto &end : ends)
        for (const char *procs : {"2", "4"})
            for (int run = 0; run < kRacingRuns; ++run) {
                SCOPED_TRACE(testing::Message() << end.how << " P " << procs << " run " << run);
                const Result r = RunProgram(LU_END_PROGRAM, {end.how, procs}, 30, {"ZAVI_2=0"});
                EXPECT_EQ(r.status, 0);
                EXPECT_TRUE(std::regex_match(r.err, std::regex(end.err))) << r.err;
                if (HasFailure()) return;
            }
}

// The injection itself: with the count past the program's last allocation
// the run is complete, so the counts above are the program's allocations and readings, not the tool's.
TEST(Faults, NothingArmedIsACompleteRun) {
    if (kCannotInject) GTEST_SKIP() << kCannotInject;
    const Result r = RunProgram(LU_PROGRAM, {"-n", "24", "-p", "3", "-b", "8", "-t"}, 60,
                                {"LD_PRELOAD=" LU_FAULT_LIBRARY, "LU_FAIL_MALLOC=13"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("TEST PASSED\n"), std::string::npos);
}

}  // namespace
