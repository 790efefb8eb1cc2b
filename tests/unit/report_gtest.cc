// The statistics and timing blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "capture.h"
#include "params.h"
#include "report.h"
#include "state.h"

namespace {

// A record whose arrays hold the given rows; rows not given are NaN, so a
// report that reads an element it must not shows "nan".
struct Record {
    // Holds pointers into the vectors below, so a Record is filled in place and must not be copied
    // afterwards: the copy's pointers would still lead to the first one's storage.
    RunRecord record;
    std::vector<double> fac, solve, mod, bar, completion;
};

// Makes `r` the record that the report functions print. Each row lists total, diagonal, perimeter,
// interior and barrier time, in the order of the printed columns, and row k belongs to process k.
// There must be no more rows than `procs`, as the arrays have just that many elements.
void UseRecord(Record &r, int32_t procs, const std::vector<std::vector<double>> &rows) {
    P = procs;
    for (auto *v : {&r.fac, &r.solve, &r.mod, &r.bar, &r.completion}) v->assign(procs, std::nan(""));
    for (size_t k = 0; k < rows.size(); ++k) {
        r.completion[k] = rows[k][0];
        r.fac[k] = rows[k][1];
        r.solve[k] = rows[k][2];
        r.mod[k] = rows[k][3];
        r.bar[k] = rows[k][4];
    }
    // Clears what an earlier use left in the record. The pointers are set after the vectors have
    // their size, because assign can move their storage.
    r.record = {};
    r.record.t_in_fac = r.fac.data();
    r.record.t_in_solve = r.solve.data();
    r.record.t_in_mod = r.mod.data();
    r.record.t_in_bar = r.bar.data();
    r.record.completion = r.completion.data();
    // Global now points into the caller's Record, which has to live until the last print. Each
    // test here calls this first and so doesn't depend on the one before it.
    Global = &r.record;
}

std::string Statistics() { return StdoutOf(PrintStatistics); }

const char kHeader[] =
    "                            PROCESS STATISTICS\n"
    "              Total      Diagonal     Perimeter      Interior       Barrier\n"
    " Proc         Time         Time         Time           Time          Time\n";

// P is 4 but only process 0 has a row, so reading another process's times would bring NaN into the
// output.
TEST(Report, WithoutStatsOnlyProcessZerosRow) {
    Record r;
    UseRecord(r, 4, {{1000, 10, 200, 700, 90}});
    dostats = 0;
    EXPECT_EQ(Statistics(), std::string(kHeader) +
                                "    0          1000            10           200           700            90\n\n");
}

TEST(Report, StatsWithOneProcessRepeatItsRow) {
    Record r;
    UseRecord(r, 1, {{1000.4, 10.6, 200, 700, 90}});
    dostats = 1;
    EXPECT_EQ(Statistics(), std::string(kHeader) +
                                "    0          1000            11           200           700            90\n"
                                "  Avg          1000            11           200           700            90\n"
                                "  Min          1000            11           200           700            90\n"
                                "  Max          1000            11           200           700            90\n\n");
}

// Each summary column is worked out by itself: the Min row takes its total from process 2 and its
// barrier time from process 3. The diagonal average is (5 + 20 + 0 + 40) / 4 = 16.25, printed as
// 16; without process 0 it would be 20.
TEST(Report, StatsOverFourProcessesIncludeProcessZero) {
    Record r;
    UseRecord(r, 4, {{1000, 5, 200, 550, 95}, {1100, 20, 180, 800, 100}, {900, 0, 220, 600, 80},
                     {1200, 40, 300, 850, 10}});
    dostats = 1;
    EXPECT_EQ(Statistics(), std::string(kHeader) +
                                "    0          1000             5           200           550            95\n"
                                "    1          1100            20           180           800           100\n"
                                "    2           900             0           220           600            80\n"
                                "    3          1200            40           300           850            10\n"
                                "  Avg          1050            16           225           700            71\n"
                                "  Min           900             0           180           550            10\n"
                                "  Max          1200            40           300           850           100\n\n");
}

TEST(Report, WideValuesAndLargeProcessNumbersWidenOrAlign) {
    Record r;
    std::vector<std::vector<double>> rows(1000, {1, 1, 1, 1, 1});
    // Eleven digits are one more than the column holds, so this row grows by one character and
    // keeps all its digits.
    rows[999] = {12345678901.0, 1, 1, 1, 1};
    UseRecord(r, 1000, rows);
    dostats = 1;
    const std::string out = Statistics();
    // The newline in front ties the match to the start of a line, so the blanks before the process
    // number are checked too: two before 999, three before 99.
    EXPECT_NE(out.find("\n  999    12345678901             1             1             1             1\n"),
              std::string::npos);
    EXPECT_NE(out.find("\n   99             1             1"), std::string::npos);
}

TEST(Report, TimingPrintsRawReadingsAndSignedDifferences) {
    Record r;
    // The times play no part in this block; the call is needed to point Global at the record.
    UseRecord(r, 1, {{0, 0, 0, 0, 0}});
    const struct {
        ClockTicks start, init, finish;
        const char *block;
    } cases[] = {
        {1000, 1500, 9000,
         "                            TIMING INFORMATION\n"
         "Start time                        :             1000\n"
         "Initialization finish time        :             1500\n"
         "Overall finish time               :             9000\n"
         "Total time with initialization    :             8000\n"
         "Total time without initialization :             7500\n\n"},
        // The window wrapped after the start: the totals print negative.
        {2047999000, 2047999900, 500,
         "                            TIMING INFORMATION\n"
         "Start time                        :       2047999000\n"
         "Initialization finish time        :       2047999900\n"
         "Overall finish time               :              500\n"
         "Total time with initialization    :      -2047998500\n"
         "Total time without initialization :      -2047999400\n\n"},
    };
    // Both totals are plain differences from the finish time: 9000 - 1000 = 8000 and 9000 - 1500 =
    // 7500. In the second case 500 - 2047999000 gives -2047998500, printed with its sign and not
    // corrected for the wrap.
    for (const auto &c : cases) {
        r.record.start_time = 12345;  // PrintTiming stores the start it is given
        r.record.init_finish_time = c.init;
        r.record.finish_time = c.finish;
        EXPECT_EQ(StdoutOf([&c] { PrintTiming(c.start); }), c.block);
        // 12345 is neither case's start, so this holds only if the call has overwritten it.
        EXPECT_EQ(r.record.start_time, c.start);
    }
}

}  // namespace
