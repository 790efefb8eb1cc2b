// The output's one schema: the columns and the description's keys are
// declared once, the CSV's header and records are made from them, and
// docs/simulator.md lists exactly them.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "doc_tables.h"
#include "output/columns.h"
#include "output/report.h"

namespace {

TEST(Columns, TheDocumentationListsExactlyTheDeclaredColumnsAndKeys) {
    const std::string doc = SourceFile("docs/simulator.md");
    ASSERT_FALSE(doc.empty()) << "docs/simulator.md";
    // On a failure, the tables below are what the documentation must hold.
    EXPECT_EQ(Between(doc, "the CSV's columns"), ColumnsMarkdown());
    EXPECT_EQ(Between(doc, "the run's description"), DescriptionMarkdown());
}

TEST(Columns, EachColumnIsNamedOnceAndReadFromTheCountsItBelongsTo) {
    std::set<std::string> names;
    for (size_t k = 0; k < Columns().size(); ++k) {
        const ColumnSpec &c = Columns()[k];
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(names.insert(c.name).second);
        EXPECT_NE(std::string(c.meaning), "");
        EXPECT_NE(c.rows, 0);
        // The cache's columns have a value in the cache's counts and fill the process and phase rows.
        EXPECT_EQ(c.of_cache != nullptr, k >= kPlainColumns);
        if (k >= kPlainColumns) {
            EXPECT_EQ(c.rows, kProcessRow | kPhaseRow);
        }
    }
    EXPECT_EQ(Columns().size(), static_cast<size_t>(kColumns));
    CacheCounts c{};
    c.l3.capacity = 7;
    c.wait_memory = 9;
    EXPECT_EQ(Columns()[kL3CapacityColumn].of_cache(c), 7u);
    EXPECT_EQ(Columns()[kWaitMemoryColumn].of_cache(c), 9u);
    EXPECT_EQ(Columns()[kReferencesColumn].of_cache(c), 0u);
}

// The CSV of one process on a machine with or without a cache.
std::string Csv(bool cached) {
    static const std::vector<Function> functions = {{0, 4, "", kRest}, {4, 8, "bmod(int)", kKernels}};
    static const Phases phases = Phases::Of(functions);
    ProcessFigures figures(functions.size(), 2, phases.names.size(), cached);
    figures.counts.instructions[kKernels] = 40;
    figures.counts.instructions[kRest] = 2;
    figures.counts.loads = 5;
    figures.counts.calls = {0, 3};
    figures.per_function[1] = {40, 5, 0};
    if (cached) {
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
    fclose(out);
    std::string csv(text, size);
    free(text);
    return csv;
}

TEST(Columns, TheCsvIsTheDescriptionThenTheDeclaredColumnsInEveryRecord) {
    std::string header;
    for (size_t k = 0; k < kPlainColumns; ++k) header.append(k ? "," : "").append(Columns()[k].name);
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
        EXPECT_EQ(std::count(line.begin(), line.end(), ','), kColumns - 1) << line;
    }
    EXPECT_EQ(records, 12u);  // the header, the process's 7 rows (its phase among them) and all's 4
    EXPECT_NE(cached.find("\n0,phase,bmod,,,,,,,,,5,"), std::string::npos) << cached;
    EXPECT_NE(cached.find("\nall,process,,,42,5,0,3,0,0,12,5,"), std::string::npos) << cached;
}

}  // namespace
