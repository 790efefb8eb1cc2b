// The output's one schema: the columns and the description's keys are
// declared once, each column read from its counts, and docs/simulator.md
// lists exactly them.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "doc_tables.h"
#include "output/columns.h"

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

}  // namespace
