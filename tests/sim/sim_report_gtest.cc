// The report's CSV alone: the description, then the declared columns in
// every record, with or without a cache; and its fields quoted by the
// rules.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "output/columns.h"
#include "output/report.h"

namespace {

// The CSV of one process on a machine with or without a cache.
std::string Csv(bool cached) {
    // Static because the report input holds pointers to both tables, not copies. Entry 0 has no
    // name and no figures of its own, so no function row comes out for it.
    static const std::vector<Function> functions = {{0, 4, "", kRest}, {4, 8, "bmod(int)", kKernels}};
    static const Phases phases = Phases::Of(functions);
    ProcessFigures figures(functions.size(), 2, phases.names.size(), cached);
    // These two add up to the 42 instructions of the process row.
    figures.counts.instructions[kKernels] = 40;
    figures.counts.instructions[kRest] = 2;
    figures.counts.loads = 5;
    // Calls go by position with the service names below: zavi_a has 0 and gets no row, zavi_b has
    // 3.
    figures.counts.calls = {0, 3};
    figures.per_function[1] = {40, 5, 0};
    if (cached) {
        // These 5 references must come back in the row of phase bmod and in the total of all
        // processes.
        figures.cache[2].references = 5;
        figures.cache[2].wait_memory = 11;
    }
    MemoryConfig memory;
    ReportInput in{&functions, &phases, {"zavi_a", "zavi_b"}, {{0, &figures, 12}}, 100, 100,
                   cached ? &memory : nullptr, {{"quantum", "100"}, {"mhz", "100"}}};
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    PrintCsv(out, in);
    // The stream sets text and size for good only once flushed or closed, so the string is built
    // after this; the buffer is then ours to free.
    fclose(out);
    std::string csv(text, size);
    free(text);
    return csv;
}

TEST(Csv, IsTheDescriptionThenTheDeclaredColumnsInEveryRecord) {
    std::string header;
    for (size_t k = 0; k < kPlainColumns; ++k) header.append(k ? "," : "").append(Columns()[k].name);
    // A figure that does not apply to a row stays empty, while one that was counted as nothing
    // prints 0.
    EXPECT_EQ(Csv(false), "# quantum: 100\n# mhz: 100\n" + header + "\n"
                          "0,process,,,42,5,0,3,0,0,12\n"
                          "0,category,kernels,kernels,40,,,,,,\n"
                          "0,category,run-time,run-time,0,,,,,,\n"
                          "0,category,rest,rest,2,,,,,,\n"
                          "0,function,\"bmod(int)\",kernels,40,5,0,,,,\n"
                          "0,service,zavi_b,run-time,,,,3,,,\n"
                          "all,process,,,42,5,0,3,0,0,12\n"
                          "all,category,kernels,kernels,40,,,,,,\n"
                          "all,category,run-time,run-time,0,,,,,,\n"
                          "all,category,rest,rest,2,,,,,,\n");
    const std::string cached = Csv(true);
    std::istringstream lines(cached);
    std::string line;
    size_t records = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("# ", 0) == 0) continue;
        ++records;
        // Counting commas stands in for counting columns only because no field here holds a comma
        // or a line break.
        EXPECT_EQ(std::count(line.begin(), line.end(), ','), kColumns - 1) << line;
    }
    EXPECT_EQ(records, 12u);  // the header, the process's 7 rows (its phase among them) and all's 4
    // The leading line break ties the match to a record's start. Eleven plain cells come first, so
    // the 5 is the first cache column.
    EXPECT_NE(cached.find("\n0,phase,bmod,,,,,,,,,5,"), std::string::npos) << cached;
    EXPECT_NE(cached.find("\nall,process,,,42,5,0,3,0,0,12,5,"), std::string::npos) << cached;
}

TEST(Csv, FieldsAreQuotedByTheRules) {
    const struct {
        const char *text, *field, *quoted;
    } rows[] = {
        {"bmod", "bmod", "\"bmod\""},
        {"f(int, int)", "\"f(int, int)\"", "\"f(int, int)\""},
        {"a\"b", "\"a\"\"b\"", "\"a\"\"b\""},
        {"line\nbreak", "\"line\nbreak\"", "\"line\nbreak\""},
    };
    // CsvField adds quotes only where a comma, quote or line break calls for them, CsvQuoted in
    // every row; both double an inner quote.
    for (const auto &row : rows) {
        EXPECT_EQ(CsvField(row.text), row.field);
        EXPECT_EQ(CsvQuoted(row.text), row.quoted);
    }
}

}  // namespace
