// The real binaries on tiny sizes: lu's whole output (timing figures
// masked), stderr and exit status; lu-sim's native stop; lu-dump's bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

// Replaces every figure of the statistics rows and the timing block by T.
std::string Masked(const std::string &out) {
    static const std::regex row("^(    0|  [ 0-9]{2}[0-9]+|  Avg|  Min|  Max)(    +[0-9]+){5}$");
    static const std::regex time_line("^((Start|Initialization finish|Overall finish) time|Total time with(out)? "
                                      "initialization) +: +-?[0-9]+$");
    std::istringstream lines(out);
    std::string masked, line;
    std::smatch label;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, label, row))
            line = label[1].str() + " T T T T T";
        else if (std::regex_match(line, time_line))
            line = line.substr(0, line.find(':')) + ": T";
        masked += line + "\n";
    }
    return masked;
}

std::string Banner(int n, int p, int b) {
    return "\nBlocked Dense LU Factorization\n     " + std::to_string(n) + " by " + std::to_string(n) +
           " Matrix\n     " + std::to_string(p) + " Processors\n     " + std::to_string(b) + " by " +
           std::to_string(b) + " Element Blocks\n\n\n";
}

std::string Statistics(const std::vector<std::string> &labels) {
    std::string s =
        "                            PROCESS STATISTICS\n"
        "              Total      Diagonal     Perimeter      Interior       Barrier\n"
        " Proc         Time         Time         Time           Time          Time\n";
    for (const std::string &label : labels) s += label + " T T T T T\n";
    return s + "\n";
}

const char kTiming[] =
    "                            TIMING INFORMATION\n"
    "Start time                        : T\n"
    "Initialization finish time        : T\n"
    "Overall finish time               : T\n"
    "Total time with initialization    : T\n"
    "Total time without initialization : T\n"
    "\n";

const char kTesting[] = "                             TESTING RESULTS\n";

struct LuCase {
    std::vector<std::string> args;
    std::string out;  // masked
    const char *err;  // regex
    int status;
};

TEST(EndToEnd, LuCommandLines) {
    const std::string row0 = Statistics({"    0"});
    const LuCase cases[] = {
        {{}, Banner(128, 1, 16) + row0 + kTiming, "", 0},
        {{"-n", "32", "-p", "4", "-b", "8", "-s", "-t"},
         Banner(32, 4, 8) + Statistics({"    0", "    1", "    2", "    3", "  Avg", "  Min", "  Max"}) + kTiming +
             kTesting + "TEST PASSED\n",
         "", 0},
        // The parallel run ThreadSanitizer must find clean in the tsan build.
        {{"-n", "200", "-p", "8", "-b", "8", "-t", "-s"},
         Banner(200, 8, 8) +
             Statistics({"    0", "    1", "    2", "    3", "    4", "    5", "    6", "    7", "  Avg", "  Min",
                         "  Max"}) +
             kTiming + kTesting + "TEST PASSED\n",
         "", 0},
        {{"-n", "16", "-p", "4", "-t"}, Banner(16, 4, 16) + row0 + kTiming + kTesting + "TEST PASSED\n", "", 0},
        {{"-sn40", "-p3", "-b7", "-t", "-t", "-o", "-o", "-c", "word"},
         Banner(40, 3, 7) + Statistics({"    0", "    1", "    2", "  Avg", "  Min", "  Max"}) + kTiming, "", 0},
        {{"-n", "2", "-o", "-t"},
         Banner(2, 1, 16) + "Matrix before decomposition:\n 27283.7  54712.3 \n 29786.5 220198.5 \n" +
             "\nMatrix after decomposition:\n 27283.7      2.0 \n 29786.5 160467.3 \n" + row0 + kTiming + kTesting +
             "TEST PASSED\n",
         "", 0},
        {{"-x", "-n", "8", "-b"}, Banner(8, 1, 16) + row0 + kTiming,
         ".*: invalid option -- 'x'\n.*: option requires an argument -- 'b'\n", 0},
        {{"-n", "0"}, "", "lu: -n 0: the matrix order must be a whole number from 1 to [0-9]+\n", 255},
        {{"-p", "abc", "-b", "-3"}, "",
         "lu: -p abc: the number of processes must be .*\nlu: -b -3: the block order must be .*\n", 255},
        {{"-n", "99999999999"}, "", "lu: -n 99999999999: the matrix order .*\n", 255},
    };
    // lu-tiled differs from lu in its kernels alone: the same output.
    for (const char *program : {LU_PROGRAM, LU_TILED_PROGRAM})
        for (const LuCase &c : cases) {
            std::string line = program;
            for (const std::string &w : c.args) line += " " + w;
            SCOPED_TRACE(line);
            const Result r = RunProgram(program, c.args);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(Masked(r.out), c.out);
            EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
        }
}

TEST(EndToEnd, LuSimStopsAtItsFirstService) {
    const struct {
        std::vector<std::string> args;
        const char *err;
    } cases[] = {
        {{"-n", "32"}, "zavi_fetch_op shouldn't be called without a simulator\n"},
        {{"-n", "32", "-p", "2"},
         "zavi_spawn shouldn't be called without a simulator. This is a simulator only code\n"},
    };
    for (const auto &c : cases) {
        const Result r = RunProgram(LU_SIM_PROGRAM, c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, Banner(32, c.args.size() > 2 ? 2 : 1, 16));
    }
    // -h ends the process at once, needing no service, in every binary,
    // also after options that would set a run up. (The text itself is the
    // options' unit test's.)
    for (const char *program : {LU_PROGRAM, LU_SIM_PROGRAM, LU_TILED_PROGRAM}) {
        SCOPED_TRACE(program);
        const Result help = RunProgram(program, {"-n", "256", "-h", "-p", "2"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind("Usage: LU <options>\n\noptions:\n", 0), 0u);
        EXPECT_EQ(help.out.substr(help.out.size() - 28), "\nDefault: LU -n128 -p1 -b16\n");
        EXPECT_EQ(help.err, "");
    }
}

// FNV-1a 64 of the dumped factors of the test problem of these orders.
constexpr uint64_t kFactors100 = 11179641862503382049ull;
constexpr uint64_t kFactors257 = 6470936299263927532ull;

uint64_t Fnv1a(const std::string &bytes) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

// The factors' bytes are pinned: any change of the arithmetic, its order,
// or the byte order of the dump changes them.
TEST(EndToEnd, DumpedFactorsArePinned) {
    const struct {
        std::vector<std::string> args;
        size_t bytes;
        uint64_t hash;
    } cases[] = {
        {{"-n", "100", "-p", "6", "-b", "8"}, 80000, kFactors100},
        {{"-n", "100", "-p", "1", "-b", "100"}, 80000, kFactors100},
        {{"-n", "257", "-p", "4", "-b", "16"}, 257 * 257 * 8, kFactors257},
        {{"-n", "257", "-p", "15", "-b", "3"}, 257 * 257 * 8, kFactors257},
    };
    for (const char *dump : {LU_DUMP_PROGRAM, LU_DUMP_TILED_PROGRAM})
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(dump) + " " + c.args[1] + " " + c.args[3] + " " + c.args[5]);
            const Result r = RunProgram(dump, c.args);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out.size(), c.bytes);
            EXPECT_EQ(Fnv1a(r.out), c.hash) << std::hex << Fnv1a(r.out);
        }
    // Little-endian whatever the machine: the first value is a[0], 10 times
    // the first draw over 32767.
    const Result two = RunProgram(LU_DUMP_PROGRAM, {"-n", "2"});
    const double first = 89400484 / 32767.0 * 10.0;
    uint64_t bits;
    memcpy(&bits, &first, sizeof bits);
    std::string want;
    for (int b = 0; b < 8; ++b) want += static_cast<char>(bits >> (8 * b));
    EXPECT_EQ(two.out.substr(0, 8), want);
}

// Hostile command lines, as the whole program meets them: each is either a
// normal run with the parameters named in its banner, or the refusal of
// the option named (status 255 and nothing on stdout); never a crash, a
// hang, or a value silently wrapped. How each value is read is the
// options' unit test's; here one refusal per option, the limits, and
// command lines that only a real argument vector can have.
TEST(EndToEnd, HostileCommandLinesRunOrAreRefused) {
    const std::string largest = sizeof(size_t) == 4 ? "23170" : "46340";
    const std::string beyond = sizeof(size_t) == 4 ? "23171" : "46341";
    std::vector<std::string> many_words = {"-n", "8"};
    for (int i = 0; i < 5000; ++i) many_words.push_back("word" + std::to_string(i));
    many_words.push_back("-p");
    many_words.push_back("2");
    const struct {
        std::vector<std::string> args;
        int n, p, b;    // the banner of a normal run
        char refused;   // or the option whose value is refused
    } cases[] = {
        {{"-n", "99999999999999999999999"}, 0, 0, 0, 'n'},
        {{"-p", "-1"}, 0, 0, 0, 'p'},
        {{"-b", "4294967312"}, 0, 0, 0, 'b'},  // 2^32 + 16 must not become 16
        {{"-n", "1", "-p", "1", "-b", "1"}, 1, 1, 1, 0},
        {{"-n", beyond}, 0, 0, 0, 'n'},
        {{"-n", "16", "-b", "2147483647"}, 16, 1, 2147483647, 0},
        {{"-n", "8", "--", "-n", "99999999999"}, 8, 1, 16, 0},
        {many_words, 8, 2, 16, 0},
    };
    for (const auto &c : cases) {
        std::string line = "lu";
        for (size_t i = 0; i < c.args.size() && i < 8; ++i) line += " [" + c.args[i] + "]";
        SCOPED_TRACE(line);
        const Result r = RunProgram(LU_PROGRAM, c.args);
        if (c.refused) {
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err.rfind(std::string("lu: -") + c.refused + " ", 0), 0u) << r.err;
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out.rfind(Banner(c.n, c.p, c.b), 0), 0u) << r.out;
        }
    }
    const Result top = RunProgram(LU_PROGRAM, {"-n", beyond});
    EXPECT_NE(top.err.find("from 1 to " + largest + "\n"), std::string::npos) << top.err;
}

// Far more processes than cores: every process gets its row and the
// factors pass the check; the barrier's yields keep this quick.
TEST(EndToEnd, OversubscribedRunsFinishAndPass) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's cost per synchronising access grows with the number
    // of threads: 1024 spinning processes take minutes there. 24 processes
    // still far outnumber the cores of a small machine.
    const int counts[] = {24};
#else
    const int counts[] = {64, 1024};
#endif
    for (int p : counts) {
        SCOPED_TRACE(p);
        const Result r = RunProgram(LU_PROGRAM, {"-n", "64", "-b", "4", "-p", std::to_string(p), "-t", "-s"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        std::vector<std::string> labels;
        for (int k = 0; k < p; ++k) {
            char label[16];
            snprintf(label, sizeof label, "  %3d", k);
            labels.push_back(label);
        }
        for (const char *summary : {"  Avg", "  Min", "  Max"}) labels.push_back(summary);
        // Compared as a whole, but only a failure's first difference is shown.
        const std::string want = Banner(64, p, 4) + Statistics(labels) + kTiming + kTesting + "TEST PASSED\n";
        const std::string got = Masked(r.out);
        const size_t at = std::mismatch(want.begin(), want.end(), got.begin(), got.end()).first - want.begin();
        EXPECT_TRUE(got == want) << "first difference at byte " << at << ": " << got.substr(at > 40 ? at - 40 : 0, 80);
    }
}

// More processes than the address space can hold stacks for: the start that
// fails ends the run with its message, and the ones started do not hang.
// Which runs out first depends on the timing: a start, or the local memory
// of a process already started (each ends the run with its own message).
TEST(EndToEnd, AProcessThatCannotStartEndsTheRun) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's run-time reserves terabytes of shadow memory and cannot start under a "
                    "small address-space limit; the release build runs this";
#endif
    if (std::string(LU_EMULATOR) != "")
        GTEST_SKIP() << "the address-space limit would bind the emulator itself, not the target's threads; "
                        "the injected spawn failure of faults_program_test covers the path";
    const Result r = RunProgram("sh", {"-c", "ulimit -v 262144 && exec \"$0\" \"$@\"", LU_PROGRAM, "-n", "64",
                                       "-b", "4", "-p", "100000"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(std::regex_match(r.err, std::regex("((zavi_spawn: could not start process [0-9]+: .*|"
                                                   "Proc [0-9]+ could not malloc memory for lc)\n)+")))
        << r.err;
    EXPECT_EQ(r.out, Banner(64, 100000, 4));
}

}  // namespace
