// Simulation markers (each in a child process, since marks keep
// process-wide state and may end the process) and zavi_tvsub.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "zavi.h"

namespace {

// Checks the marker calls by the text they leave on stderr and by the exit code of the child that
// EXPECT_EXIT runs them in. Environment is called inside that child before the first mark, where a
// null pointer removes a variable, so the settings do not reach the other tests. The children's
// exit(7) tells the two outcomes apart: code 7 means that the marks returned, code 0 that a mark
// ended the process. The hooks and zavi_tvsub run directly in the test process.
void Environment(const char *zavi1, const char *zavi2) {
    zavi1 ? setenv("ZAVI_1", zavi1, 1) : unsetenv("ZAVI_1");
    zavi2 ? setenv("ZAVI_2", zavi2, 1) : unsetenv("ZAVI_2");
}

// With both variables unset the range reads "0 to -1", and no mark's number reaches that end.
TEST(Marks, WithoutVariablesEveryMarkReturns) {
    EXPECT_EXIT(
        {
            Environment(nullptr, nullptr);
            zavi_simulation_mark();
            zavi_simulation_mark_();  // the twin shares the count
            zavi_simulation_mark();
            exit(7);
        },
        testing::ExitedWithCode(7),
        testing::Eq(std::string("zavi_simulation_mark 0 (native) (sim from 0 to -1 mark)\n"
                                "zavi_simulation_mark 1 (native) (sim from 0 to -1 mark)\n"
                                "zavi_simulation_mark 2 (native) (sim from 0 to -1 mark)\n")));
}

// The finish line has to follow the mark's own line, and exit(7) must not be reached.
TEST(Marks, EndMarkZeroFinishesAtTheFirstMark) {
    EXPECT_EXIT(
        {
            Environment(nullptr, "0");
            zavi_simulation_mark();
            exit(7);
        },
        testing::ExitedWithCode(0),
        testing::MatchesRegex("zavi_simulation_mark 0 \\(native\\) \\(sim from 0 to 0 mark\\)\n"
                              "zavi_simulation_mark FINISH [0-9]+ uzavi\n"));
}

// The third mark, number 2, both restarts the clock and finishes. At most five digits means under
// 100000 microseconds, while a clock still running from before the sleep would show at least
// 300000.
TEST(Marks, EqualStartAndEndRestartTheClockAtThatMark) {
    EXPECT_EXIT(
        {
            Environment("2", "2");
            zavi_simulation_mark();
            zavi_simulation_mark();
            usleep(300000);  // before the timed stretch: must not count
            zavi_simulation_mark();
            exit(7);
        },
        testing::ExitedWithCode(0),
        testing::MatchesRegex("zavi_simulation_mark 0 \\(native\\) \\(sim from 2 to 2 mark\\)\n"
                              "zavi_simulation_mark 1 \\(native\\) \\(sim from 2 to 2 mark\\)\n"
                              "zavi_simulation_mark 2 \\(native\\) \\(sim from 2 to 2 mark\\)\n"
                              "zavi_simulation_mark FINISH [0-9]{1,5} uzavi\n"));
}

// Both texts read as 0, so the first mark is start and end at once.
TEST(Marks, TextThatIsNoNumberReadsAsZero) {
    EXPECT_EXIT(
        {
            Environment("abc", "x");
            zavi_simulation_mark();
            exit(7);
        },
        testing::ExitedWithCode(0),
        testing::MatchesRegex("zavi_simulation_mark 0 \\(native\\) \\(sim from 0 to 0 mark\\)\n"
                              "zavi_simulation_mark FINISH [0-9]+ uzavi\n"));
}

// 259 - 256 = 3 and -253 + 256 = 3, so both count along with 3, giving 0, 1, 2 and 3, while 4 has
// its own count. The line shows the identifier as passed, not the reduced one, and has no line
// feed.
TEST(Marks, IdentifiersModulo256ShareACounter) {
    EXPECT_EXIT(
        {
            zavi_simulation_mark_id(3);
            zavi_simulation_mark_id_(259);
            zavi_simulation_mark_id(4);
            zavi_simulation_mark_id(3);
            zavi_simulation_mark_id(-253);  // a negative one stays inside the table
            exit(7);
        },
        testing::ExitedWithCode(7),
        testing::Eq(std::string("zavi_simulation_mark(3) 0 (native)zavi_simulation_mark(259) 1 (native)"
                                "zavi_simulation_mark(4) 0 (native)zavi_simulation_mark(3) 2 (native)"
                                "zavi_simulation_mark(-253) 3 (native)")));
}

TEST(Marks, FinishWritesItsLineWithoutLineFeedAndEndsWithZero) {
    EXPECT_EXIT(zavi_finish(), testing::ExitedWithCode(0),
                testing::Eq(std::string("zavi_finish called (end of simulation in native)")));
}

// Called without a child process, so a hook that exited or crashed would take the test program
// down with it.
TEST(Marks, HooksDoNothing) {
    zavi_preevent(1);
    zavi_preevent_(1);
    zavi_postevent(1);
    zavi_postevent_(1);
    zavi_fast_sim_begin();
    zavi_fast_sim_begin_();
    zavi_fast_sim_end();
    zavi_fast_sim_end_();
    SUCCEED();
}

TEST(TimeValues, SubtractionNeverGoesBelowZero) {
    struct Case {
        long later_s, later_us, earlier_s, earlier_us, s, us;
    };
    // The first case borrows: 5 - 4 - 1 = 0 seconds and 200000 + 1000000 - 900000 = 300000
    // microseconds. In the third the microseconds alone would give 400000, yet both fields must be
    // 0 because the whole time is negative.
    const Case cases[] = {
        {5, 200000, 4, 900000, 0, 300000},  // borrow across a second boundary
        {5, 100000, 5, 200000, 0, 0},       // later lies before earlier
        {3, 500000, 5, 100000, 0, 0},       // whole seconds before
        {3, 500000, 5, 700000, 0, 0},
        {7, 250000, 7, 250000, 0, 0},
        {9, 750000, 2, 250000, 7, 500000},
        {2000000000, 0, 1999999999, 999999, 0, 1},
    };
    for (const Case &c : cases) {
        struct timeval later = {}, earlier = {}, result = {};
        later.tv_sec = c.later_s;
        later.tv_usec = c.later_us;
        earlier.tv_sec = c.earlier_s;
        earlier.tv_usec = c.earlier_us;
        // Preset to a value no case expects, so a field that zavi_tvsub leaves unwritten shows up,
        // also where 0 is wanted.
        result.tv_sec = result.tv_usec = 99;
        zavi_tvsub(&result, &later, &earlier);
        EXPECT_EQ(result.tv_sec, c.s) << c.later_s << "." << c.later_us << " - " << c.earlier_s;
        EXPECT_EQ(result.tv_usec, c.us) << c.later_s << "." << c.later_us << " - " << c.earlier_s;
    }
}

}  // namespace
