// The command line as a table of argument vectors and what they give; the
// usage text and the banner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "params.h"
#include "state.h"

namespace {

// One command line's result: the outcome, copies of the six globals and the captured text. The
// copies let a test compare values after a later Parse has reset the globals.
struct Parsed {
    OptionOutcome outcome;
    int32_t n, P, block_size;
    int dostats, doprint, test_result;
    std::string out, err;
};

// Runs ParseOptions on `words` as a program would get them from its shell. The vector is taken by
// value because a program name is put in front and the parser receives writable pointers into the
// strings.
Parsed Parse(std::vector<std::string> words) {
    // The parameters are globals that keep their values between calls, so each call starts from
    // the same ones. Without this, a row that expects 128, 1 or 16 for an option it doesn't give
    // would see the previous row's value.
    n = 128;
    P = 1;
    block_size = 16;
    dostats = doprint = test_result = 0;
    // The name takes argv[0], where a program's own name stands. It must go in before the pointers
    // are collected, since inserting can move the strings and leave earlier pointers dangling.
    words.insert(words.begin(), "lu");
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    // argv ends in a null pointer, as main's does; it is not part of the count, which comes from
    // words.size().
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const OptionOutcome outcome = ParseOptions(static_cast<int>(words.size()), argv.data());
    // stdout may still hold text in its buffer, so it is flushed while the capture is in place.
    fflush(stdout);
    // The globals are read only after the parse has returned; the two texts stay empty here and
    // are filled in when the captures end.
    Parsed p = {outcome, n, P, block_size, dostats, doprint, test_result, "", ""};
    p.out = testing::internal::GetCapturedStdout();
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

// One row of the table. The numbers are compared with the globals only when the outcome is
// kOptionsRun; in the other rows they merely fill the columns.
struct Case {
    std::vector<std::string> argv;
    OptionOutcome outcome;
    int32_t n, P, block_size;
    int dostats, doprint, test_result;
    const char *stderr_has;  // "" for no diagnostic at all
};

TEST(Options, CommandLinesGiveTheirParameters) {
    // n*n*8 must fit a size_t, and every index i + j*n an int32_t.
    const int32_t big = LargestOrder();
    // With an 8-byte size_t the index sets the limit: 46340 squared is 2147395600, below 2^31,
    // while 46341 squared is 2147488281, above it. With 4 bytes the storage does: 23170 * 23170 *
    // 8 is 4294791200, below 2^32, while 23171 gives 4295161928.
    EXPECT_EQ(big, sizeof(size_t) == 4 ? 23170 : 46340);
    // The last value of a repeated option counts, and only that one is judged: -n 0 followed by -n
    // 5 runs with 5. A number is read up to the first character that doesn't belong to it, so
    // 12abc gives 12 and 1e3 gives 1, while 0x10 gives 0 and is refused.
    const Case cases[] = {
        {{}, kOptionsRun, 128, 1, 16, 0, 0, 0, ""},
        {{"-n", "64", "-n", "32"}, kOptionsRun, 32, 1, 16, 0, 0, 0, ""},
        {{"-n64", "-p6", "-b8"}, kOptionsRun, 64, 6, 8, 0, 0, 0, ""},
        {{"-stoc"}, kOptionsRun, 128, 1, 16, 1, 1, 1, ""},
        {{"-t", "-t", "-o", "-o", "-s", "-s"}, kOptionsRun, 128, 1, 16, 1, 0, 0, ""},
        {{"-c"}, kOptionsRun, 128, 1, 16, 0, 0, 0, ""},
        {{"-sn", "40"}, kOptionsRun, 40, 1, 16, 1, 0, 0, ""},
        {{"-x", "-p", "2"}, kOptionsRun, 128, 2, 16, 0, 0, 0, "invalid option -- 'x'"},
        {{"-n"}, kOptionsRun, 128, 1, 16, 0, 0, 0, "option requires an argument -- 'n'"},
        {{"word", "-p", "4", "other"}, kOptionsRun, 128, 4, 16, 0, 0, 0, ""},
        {{"--", "-n", "5"}, kOptionsRun, 128, 1, 16, 0, 0, 0, ""},
        {{"-n", "12abc", "-b", " +3"}, kOptionsRun, 12, 1, 3, 0, 0, 0, ""},
        {{"-n", "0", "-n", "5"}, kOptionsRun, 5, 1, 16, 0, 0, 0, ""},
        {{"-n", " +12abc", "-b", "1e3"}, kOptionsRun, 12, 1, 1, 0, 0, 0, ""},
        {{"-", "-n", "8"}, kOptionsRun, 8, 1, 16, 0, 0, 0, ""},
        {{"-n", "64", "-n", "8", "-p", "9", "-p", "3", "-b", "1", "-b", "2"}, kOptionsRun, 8, 3, 2, 0, 0, 0, ""},
        {{"-stotn8", "-p2b4"}, kOptionsRun, 8, 2, 16, 1, 1, 0, ""},  // a value takes the rest of its word
        {{"-n", "1", "-p", "1", "-b", "1"}, kOptionsRun, 1, 1, 1, 0, 0, 0, ""},
        {{"-n", std::to_string(big), "-p", "1"}, kOptionsRun, big, 1, 16, 0, 0, 0, ""},
        {{"-b", "2147483647"}, kOptionsRun, 128, 1, 2147483647, 0, 0, 0, ""},
        {{"-n", "256", "-h", "-x"}, kOptionsHelp, 128, 1, 16, 0, 0, 0, ""},
        // Refused: each names its option and value.
        {{"-n", "0"}, kOptionsRefused, 128, 1, 16, 0, 0, 0, "-n 0: the matrix order"},
        {{"-n", "-5"}, kOptionsRefused, 128, 1, 16, 0, 0, 0, "-n -5: the matrix order"},
        {{"-n", "abc"}, kOptionsRefused, 128, 1, 16, 0, 0, 0, "-n abc: the matrix order"},
        {{"-n", ""}, kOptionsRefused, 128, 1, 16, 0, 0, 0, "-n : the matrix order"},
        {{"-n", std::to_string(big + 1)}, kOptionsRefused, 128, 1, 16, 0, 0, 0, "the matrix order"},
        {{"-n", "99999999999"}, kOptionsRefused, 128, 1, 16, 0, 0, 0, "-n 99999999999: the matrix order"},
        {{"-n", "4294967424"}, kOptionsRefused, 128, 1, 16, 0, 0, 0, "-n 4294967424:"},  // 2^32 + 128
        {{"-p", "0"}, kOptionsRefused, 128, 1, 16, 0, 0, 0, "-p 0: the number of processes"},
        {{"-p", "-99999999999"}, kOptionsRefused, 128, 1, 16, 0, 0, 0, "-p -99999999999:"},
        {{"-b", "0"}, kOptionsRefused, 128, 1, 16, 0, 0, 0, "-b 0: the block order"},
        {{"-b", "2147483648"}, kOptionsRefused, 128, 1, 16, 0, 0, 0, "-b 2147483648: the block order"},
        {{"-n", "99999999999999999999999"}, kOptionsRefused, 128, 1, 16, 0, 0, 0, "the matrix order"},
        {{"-n", "-2147483648"}, kOptionsRefused, 128, 1, 16, 0, 0, 0, "the matrix order"},
        {{"-n", "0x10"}, kOptionsRefused, 128, 1, 16, 0, 0, 0, "-n 0x10: the matrix order"},
        {{"-p", "18446744073709551616"}, kOptionsRefused, 128, 1, 16, 0, 0, 0, "the number of processes"},
        {{"-p", "many"}, kOptionsRefused, 128, 1, 16, 0, 0, 0, "-p many: the number of processes"},
        {{"-p", "2147483648"}, kOptionsRefused, 128, 1, 16, 0, 0, 0, "the number of processes"},
        {{"-b", "4294967312"}, kOptionsRefused, 128, 1, 16, 0, 0, 0, "the block order"},  // 2^32 + 16, not 16
        {{"-b", "  "}, kOptionsRefused, 128, 1, 16, 0, 0, 0, "the block order"},
        {{"-n", "0", "-p", "0", "-b", "0"}, kOptionsRefused, 128, 1, 16, 0, 0, 0, "-b 0: the block order"},
    };
    for (const Case &c : cases) {
        // Each word is put in brackets so that a failure shows empty and blank arguments, for
        // example [-b][  ].
        std::string line;
        for (const std::string &w : c.argv) line += "[" + w + "]";
        SCOPED_TRACE(line);
        const Parsed p = Parse(c.argv);
        EXPECT_EQ(p.outcome, c.outcome);
        if (c.outcome == kOptionsRun) {
            EXPECT_EQ(p.n, c.n);
            EXPECT_EQ(p.P, c.P);
            EXPECT_EQ(p.block_size, c.block_size);
            EXPECT_EQ(p.dostats, c.dostats);
            EXPECT_EQ(p.doprint, c.doprint);
            EXPECT_EQ(p.test_result, c.test_result);
        }
        // The literals are the values Parse sets before the call, so a change made before the
        // refusal would show. The three flags are not compared here.
        if (c.outcome == kOptionsRefused) {
            // Nothing is taken over from a refused command line.
            EXPECT_EQ(p.n, 128);
            EXPECT_EQ(p.P, 1);
            EXPECT_EQ(p.block_size, 16);
        }
        // Help is the one outcome that may write to stdout; its exact text has a test of its own.
        if (c.outcome != kOptionsHelp) {
            EXPECT_EQ(p.out, "");
        }
        // The empty text needs its own branch: find("") succeeds in every string, so the search
        // below would accept an unexpected diagnostic.
        if (*c.stderr_has == '\0') {
            EXPECT_EQ(p.err, "");
        } else {
            EXPECT_NE(p.err.find(c.stderr_has), std::string::npos) << p.err;
        }
    }
}

// The options before -h differ from the defaults on purpose: were the usage to print the values
// given so far, its last line would show 256 and 8 instead of 128 and 1.
TEST(Options, HelpPrintsTheUsageWithTheBuiltInDefaults) {
    const Parsed p = Parse({"-n", "256", "-p", "8", "-h"});
    EXPECT_EQ(p.outcome, kOptionsHelp);
    EXPECT_EQ(p.out,
              "Usage: LU <options>\n\n"
              "options:\n"
              "  -nN : Decompose NxN matrix.\n"
              "  -pP : P = number of processors.\n"
              "  -bB : Use a block size of B. BxB elements should fit in cache for \n"
              "        good performance. Small block sizes (B=8, B=16) work well.\n"
              "  -c  : Copy non-locally allocated blocks to local memory before use.\n"
              "  -s  : Print individual processor timing statistics.\n"
              "  -t  : Test output.\n"
              "  -o  : Print out matrix values.\n"
              "  -h  : Print out command line options.\n\n"
              "Default: LU -n128 -p1 -b16\n");
    EXPECT_EQ(p.err, "");
}

// The banner is printed from the globals, set here directly without a parse. An order of 100
// differs from the default 128, so a built-in value in its place would fail the comparison.
TEST(Options, BannerShowsTheValuesAsParsed) {
    n = 100;
    P = 1;
    block_size = 16;
    EXPECT_EQ(StdoutOf(PrintBanner),
              "\nBlocked Dense LU Factorization\n     100 by 100 Matrix\n     1 Processors\n"
              "     16 by 16 Element Blocks\n\n\n");
}

}  // namespace
