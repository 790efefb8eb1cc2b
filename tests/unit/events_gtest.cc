// Simulation markers (each in a child process, since marks keep
// process-wide state and may end the process) and zavi_tvsub.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "zavi.h"
#include "zavi_marks.h"

namespace {

// Each row makes its marks in a child process with ZAVI_1 and ZAVI_2 as
// given (null: unset), the second through the twin; a row that never
// reaches its end mark exits with 7 after the last.
TEST(Marks, NumberedMarksEndTheRunAtTheMarkThatZavi2Names) {
    const struct {
        const char *what, *zavi1, *zavi2;
        int marks;
        int status;
        const char *err;  // regex over the whole of stderr
    } rows[] = {
        {"without variables every mark returns", nullptr, nullptr, 3, 7,
         "zavi_simulation_mark 0 \\(native\\) \\(sim from 0 to -1 mark\\)\n"
         "zavi_simulation_mark 1 \\(native\\) \\(sim from 0 to -1 mark\\)\n"
         "zavi_simulation_mark 2 \\(native\\) \\(sim from 0 to -1 mark\\)\n"},
        {"end mark 0 finishes at the first mark", nullptr, "0", 3, 0,
         "zavi_simulation_mark 0 \\(native\\) \\(sim from 0 to 0 mark\\)\n"
         "zavi_simulation_mark FINISH [0-9]+ uzavi\n"},
        // The pause before the last mark lies before the timed stretch.
        {"equal start and end restart the clock there", "2", "2", 3, 0,
         "zavi_simulation_mark 0 \\(native\\) \\(sim from 2 to 2 mark\\)\n"
         "zavi_simulation_mark 1 \\(native\\) \\(sim from 2 to 2 mark\\)\n"
         "zavi_simulation_mark 2 \\(native\\) \\(sim from 2 to 2 mark\\)\n"
         "zavi_simulation_mark FINISH [0-9]{1,5} uzavi\n"},
        {"text that is no number reads as 0", "abc", "x", 3, 0,
         "zavi_simulation_mark 0 \\(native\\) \\(sim from 0 to 0 mark\\)\n"
         "zavi_simulation_mark FINISH [0-9]+ uzavi\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EXIT(
            {
                row.zavi1 ? setenv("ZAVI_1", row.zavi1, 1) : unsetenv("ZAVI_1");
                row.zavi2 ? setenv("ZAVI_2", row.zavi2, 1) : unsetenv("ZAVI_2");
                for (int k = 0; k < row.marks; ++k) {
                    if (k == row.marks - 1) usleep(300000);
                    k == 1 ? zavi_simulation_mark_() : zavi_simulation_mark();
                }
                exit(7);
            },
            testing::ExitedWithCode(row.status), testing::MatchesRegex(row.err));
    }
}

// The one reader of ZAVI_1 and ZAVI_2, which the simulator shares: a variable's text as strtol reads a decimal
// number, the defaults where a variable is unset.
TEST(Marks, TheStretchIsEachVariablesDecimalPrefixOrItsDefault) {
    const struct {
        const char *text;
        int32_t number;
    } rows[] = {
        {nullptr, 41}, {"3", 3}, {" -2", -2}, {"+4", 4}, {"7abc", 7}, {"abc", 0}, {"", 0}, {"010", 10}, {"0x10", 0},
    };
    for (const auto &row : rows)
        EXPECT_EQ(zavi_mark_number(row.text, 41), row.number) << (row.text ? row.text : "null");
    const std::map<std::string, const char *> env = {{"ZAVI_1", "5"}, {"ZAVI_2", "9"}};
    const auto lookup = [&env](const char *name) {
        const auto it = env.find(name);
        return it == env.end() ? nullptr : it->second;
    };
    const ZaviStretch both = zavi_stretch(lookup);
    EXPECT_EQ(both.first, 5);
    EXPECT_EQ(both.last, 9);
    const ZaviStretch none = zavi_stretch([](const char *) -> const char * { return nullptr; });
    EXPECT_EQ(none.first, 0);
    EXPECT_EQ(none.last, -1);
}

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

TEST(TimeValues, SubtractionNeverGoesBelowZero) {
    struct Case {
        long later_s, later_us, earlier_s, earlier_us, s, us;
    };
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
        result.tv_sec = result.tv_usec = 99;
        zavi_tvsub(&result, &later, &earlier);
        EXPECT_EQ(result.tv_sec, c.s) << c.later_s << "." << c.later_us << " - " << c.earlier_s;
        EXPECT_EQ(result.tv_usec, c.us) << c.later_s << "." << c.later_us << " - " << c.earlier_s;
    }
}

}  // namespace
