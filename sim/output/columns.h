// zavi-sim: the one schema of what the simulator reports. Every column of
// the CSV is declared here once, in the CSV's order, with its unit, its
// meaning, the kinds of rows that fill it and how its value is read from
// the counts; the summary's tables read their figures through the same
// declarations, and docs/simulator.md lists them (a test holds the list to
// this table). So are the keys of the run's description, the lines
// "# KEY: VALUE" that open the CSV.
#ifndef SIM_COLUMNS_H
#define SIM_COLUMNS_H

#include <stddef.h>
#include <stdint.h>

#include <span>
#include <string>

#include "output/figures.h"

enum Column : uint8_t {
    // Every CSV's.
    kProcessColumn, kKindColumn, kNameColumn, kCategoryColumn, kInstructionsColumn, kLoadsColumn, kStoresColumn,
    kCallsColumn, kMemfencesColumn, kYieldsColumn, kTimeColumn,
    // With a cache model: the L1's first (the first seven as they have always been), then the rest.
    kReferencesColumn, kMissesColumn, kColdColumn, kCoherenceColumn, kCapacityColumn, kTransfersColumn,
    kRemoteColumn, kTrueSharingColumn, kFalseSharingColumn, kUpgradesColumn, kInvalidationsSentColumn,
    kInvalidationsReceivedColumn, kWritebacksColumn, kL2ReferencesColumn, kL2MissesColumn, kL2ColdColumn,
    kL2CapacityColumn, kL2TrueSharingColumn, kL2FalseSharingColumn, kL3ReferencesColumn, kL3MissesColumn,
    kL3ColdColumn, kL3CapacityColumn, kStallL1Column, kStallL2Column, kStallL3Column, kStallMemoryColumn,
    kStallTransferColumn, kStallUpgradeColumn, kWaitL3Column, kWaitMemoryColumn,
    // The prefetchers', after every earlier column.
    kL1PrefetchesColumn, kL1PrefetchUsefulColumn, kL1PrefetchLateColumn, kL1PrefetchUselessColumn,
    kL1PrefetchTakenColumn, kL2PrefetchesColumn, kL2PrefetchUsefulColumn, kL2PrefetchLateColumn,
    kL2PrefetchUselessColumn, kL2PrefetchTakenColumn, kWaitPrefetchColumn,
    // Later ones at the end, in the order they came: stored CSVs are read by position too.
    kCrossDieColumn, kCrossDieUpgradesColumn, kStallCrossDieColumn, kWaitLineColumn,
    kColumns
};
constexpr size_t kPlainColumns = kReferencesColumn;  // the columns of a run without a cache
constexpr size_t ColumnsOf(bool cached) { return cached ? size_t{kColumns} : kPlainColumns; }

// The kinds of rows, as bits: which rows fill a column.
enum RowKind : uint8_t { kProcessRow = 1, kPhaseRow = 2, kCategoryRow = 4, kFunctionRow = 8, kServiceRow = 16 };

struct ColumnSpec {
    const char *name, *unit, *meaning;
    uint8_t rows;                              // RowKind bits
    uint64_t (*of_counts)(const Counts &);     // a process row's value, where it has one
    uint64_t (*of_cache)(const CacheCounts &); // a cache column's value
};

std::span<const ColumnSpec> Columns();  // indexed by Column
const char *RowKindName(RowKind kind);  // "process", ...

// The keys of the run's description, in their order, with their meaning.
struct DescriptionKey {
    const char *key, *meaning;
};
std::span<const DescriptionKey> DescriptionKeys();

// The tables of docs/simulator.md that list the columns and the keys, in
// Markdown, as the documentation must hold them.
std::string ColumnsMarkdown();
std::string DescriptionMarkdown();

#endif
