// The real binaries on tiny sizes: lu's whole output (timing figures
// masked), stderr and exit status; lu-sim's native stop; lu-dump's bytes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// Runs the programs named by build-time macros as child processes and compares what they print and
// how they end with expected text. RunProgram gathers both output streams and the exit status;
// Masked then turns run-dependent figures into T, so that lu's output can be compared whole with
// text put together by Banner, Statistics and the constants. The dump is compared by size and by
// its Fnv1a hash, so a mismatch there says that bytes differ but not where.
extern char **environ;

namespace {

// A status of -1 means the program could not be started; a child killed by SIGKILL (9) gives 137.
struct Result {
    std::string out, err;
    int status;  // exit status, or 128 + signal
};

// Runs a program (through the cross build's emulator, if any) and collects
// its output; a run that takes longer than the limit is killed and fails.
Result RunProgram(const char *program, std::vector<std::string> args, int seconds = 120) {
    // The emulator's command line is split at white space and goes in front; when it holds no
    // words, the program itself becomes argv[0].
    std::vector<std::string> words;
    std::istringstream emulator(LU_EMULATOR);
    for (std::string w; emulator >> w;) words.push_back(w);
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    // These pointers refer to the strings inside words, so words must not be changed until the
    // spawn is done.
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    EXPECT_EQ(pipe(out_pipe), 0);
    EXPECT_EQ(pipe(err_pipe), 0);
    // The child carries the actions out in the order they are added: the pipe ends must be
    // duplicated onto 1 and 2 before the originals are closed.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its own write ends: while one is open, read would not report end of
    // file and the loop below would run until the deadline.
    close(out_pipe[1]);
    close(err_pipe[1]);
    Result result = {"", "", -1};
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        close(out_pipe[0]);
        close(err_pipe[0]);
        return result;
    }

    const time_t deadline = time(nullptr) + seconds;
    // Both pipes are watched together, since a child blocked on a full stderr pipe would hang if
    // stdout were first read to its end.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    while (open_fds > 0 && time(nullptr) < deadline) {
        // A timeout or an interrupted poll comes back here at least about once a second, so the
        // deadline is checked even when the child is silent.
        if (poll(fds, 2, 1000) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A closed pipe with nothing left may report POLLHUP without POLLIN; it must still be
            // read to see the end of file.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[65536];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, got);
            } else {
                // End of file and a read error both retire the pipe; poll skips entries whose
                // descriptor is negative.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    // Pipes still open here mean that the deadline has passed. The kill comes before waitpid,
    // which would otherwise wait for the hanging child.
    if (open_fds > 0) {
        ADD_FAILURE() << argv[0] << " did not finish within " << seconds << " s";
        kill(pid, SIGKILL);
        for (pollfd &fd : fds)
            if (fd.fd >= 0) close(fd.fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Replaces every figure of the statistics rows and the timing block by T.
std::string Masked(const std::string &out) {
    // The label takes exactly five characters ("    0", "   12", "  Avg"), followed by exactly
    // five whole numbers, each after four or more spaces. A row of another shape stays unmasked
    // and so fails the comparison.
    static const std::regex row("^(    0|  [ 0-9]{2}[0-9]|  Avg|  Min|  Max)(    +[0-9]+){5}$");
    static const std::regex time_line("^((Start|Initialization finish|Overall finish) time|Total time with(out)? "
                                      "initialization) +: +-?[0-9]+$");
    std::istringstream lines(out);
    std::string masked, line;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, row))
            line = line.substr(0, 5) + " T T T T T";
        else if (std::regex_match(line, time_line))
            line = line.substr(0, line.find(':')) + ": T";
        // getline strips the line feed and one is put back for each line, so a last line without
        // one gains it; empty output stays empty.
        masked += line + "\n";
    }
    return masked;
}

// Takes the values the program is expected to use, defaults included, not the words given: "-n 16
// -p 4 -t" expects Banner(16, 4, 16).
std::string Banner(int n, int p, int b) {
    return "\nBlocked Dense LU Factorization\n     " + std::to_string(n) + " by " + std::to_string(n) +
           " Matrix\n     " + std::to_string(p) + " Processors\n     " + std::to_string(b) + " by " +
           std::to_string(b) + " Element Blocks\n\n\n";
}

// Labels must be five characters wide, as Masked keeps them: "    0" gives "    0 T T T T T".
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

// The regex has to match the whole of stderr, so an empty one demands that nothing was written
// there.
struct LuCase {
    std::vector<std::string> args;
    std::string out;  // masked
    const char *err;  // regex
    int status;
};

TEST(EndToEnd, LuCommandLines) {
    // Without -s the row of process 0 stands alone, even for four processes; with -s and several
    // processes there is a row for each, then Avg, Min and Max.
    const std::string row0 = Statistics({"    0"});
    // "-sn40" is -s and -n 40 in one word, and a repeated -t or -o cancels itself, hence no test
    // result or matrix in that case. In the 2 by 2 case the factors can be checked by hand:
    // 54712.3 / 27283.7 = 2.005, printed as 2.0, and 220198.5 - 29786.5 * 2.005 gives about
    // 160467.3.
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
        {{"-n", "256", "-h"},
         "Usage: LU <options>\n\noptions:\n  -nN : Decompose NxN matrix.\n  -pP : P = number of processors.\n"
         "  -bB : Use a block size of B. BxB elements should fit in cache for \n"
         "        good performance. Small block sizes (B=8, B=16) work well.\n"
         "  -c  : Copy non-locally allocated blocks to local memory before use.\n"
         "  -s  : Print individual processor timing statistics.\n  -t  : Test output.\n"
         "  -o  : Print out matrix values.\n  -h  : Print out command line options.\n\n"
         "Default: LU -n128 -p1 -b16\n",
         "", 0},
    };
    for (const LuCase &c : cases) {
        std::string line = "lu";
        for (const std::string &w : c.args) line += " " + w;
        SCOPED_TRACE(line);
        const Result r = RunProgram(LU_PROGRAM, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(Masked(r.out), c.out);
        // In this regex grammar a dot does not match a line feed, so each .* stays within one
        // message and an additional line fails the match.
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
    // The banner is expected before the stop, unmasked because it holds no timing figures. Four
    // words mean that -p 2 was given, two words the default of one process.
    for (const auto &c : cases) {
        const Result r = RunProgram(LU_SIM_PROGRAM, c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, Banner(32, c.args.size() > 2 ? 2 : 1, 16));
    }
    const Result help = RunProgram(LU_SIM_PROGRAM, {"-h"});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 tries the start alone, which makes this a prefix test.
    EXPECT_EQ(help.out.rfind("Usage: LU <options>\n", 0), 0u);
}

// 64-bit FNV-1a: xor first, then multiply, wrapping modulo 2^64. The unsigned char keeps bytes
// from 0x80 up from being sign-extended into the hash.
uint64_t Fnv1a(const std::string &bytes) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

// The factors' bytes are pinned: any change of the arithmetic, its order,
// or the byte order of the dump changes them.
TEST(EndToEnd, DumpedFactorsArePinned) {
    // Each order appears with two process counts and block sizes but one hash: neither may change
    // a bit of the result. The sizes are n * n doubles, 100 * 100 * 8 = 80000, and 257 leaves
    // partial blocks with both 16 (remainder 1) and 3 (remainder 2).
    const struct {
        std::vector<std::string> args;
        size_t bytes;
        uint64_t hash;
    } cases[] = {
        {{"-n", "100", "-p", "6", "-b", "8"}, 80000, LU_FACTORS_100},
        {{"-n", "100", "-p", "1", "-b", "100"}, 80000, LU_FACTORS_100},
        {{"-n", "257", "-p", "4", "-b", "16"}, 257 * 257 * 8, LU_FACTORS_257},
        {{"-n", "257", "-p", "15", "-b", "3"}, 257 * 257 * 8, LU_FACTORS_257},
    };
    for (const auto &c : cases) {
        // Needs six words in each case: the values of -n, -p and -b sit at 1, 3 and 5.
        SCOPED_TRACE(c.args[1] + " " + c.args[3] + " " + c.args[5]);
        const Result r = RunProgram(LU_DUMP_PROGRAM, c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.size(), c.bytes);
        EXPECT_EQ(Fnv1a(r.out), c.hash) << std::hex << Fnv1a(r.out);
    }
    // Little-endian whatever the machine: the first value is a[0], 10 times
    // the first draw over 32767.
    const Result two = RunProgram(LU_DUMP_PROGRAM, {"-n", "2"});
    // About 27283.7, the first element of the 2 by 2 matrix above. The comparison is bit for bit,
    // so the order of division and multiplication matters.
    const double first = 89400484 / 32767.0 * 10.0;
    uint64_t bits;
    memcpy(&bits, &first, sizeof bits);
    std::string want;
    // Shifting takes the lowest byte first on any host, unlike copying the double's memory.
    for (int b = 0; b < 8; ++b) want += static_cast<char>(bits >> (8 * b));
    EXPECT_EQ(two.out.substr(0, 8), want);
}

}  // namespace
