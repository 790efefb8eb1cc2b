// zavi-sim: the CSV's columns and the description's keys, declared.
#include "output/columns.h"

#include <array>

namespace {

// Declares once what each CSV column and description key is, and renders the same tables as
// Markdown, so that the output's documentation comes from the declarations themselves. A column
// carries its unit, its meaning, a mask of the row kinds it applies to and, for a counter, a
// function that reads it from Counts or CacheCounts. Columns and DescriptionKeys hand out the
// tables; ColumnsMarkdown and DescriptionMarkdown walk them, with Rows and RowKindName spelling
// out the masks. Nothing here changes after start-up, so calls may come in any order.
constexpr uint8_t kProcessAndPhase = kProcessRow | kPhaseRow;
// Must name every row kind: a new one has to be added here, to the list in Rows and to the switch
// in RowKindName, or the columns meant for all rows will leave it out and the Markdown will not
// mention it.
constexpr uint8_t kEveryRow = kProcessRow | kPhaseRow | kCategoryRow | kFunctionRow | kServiceRow;

// Builds the reader of one cache counter. The argument is pasted after `c.`, so a path works as
// well as a plain field: CACHE(l2.misses) returns c.l2.misses, which a single pointer to member
// could not express. The lambda captures nothing and can therefore convert to a plain function
// pointer. The macro is undefined right after the table to keep its short name from leaking into
// later code.
#define CACHE(field) [](const CacheCounts &c) { return c.field; }

// The order matters: entries from index kPlainColumns on are documented as present only with a
// cache, so plain columns stay in front and cache counters behind; `references`, the first of
// these, is at index 11. An entry has at most one reader, the first of the last two fields for
// Counts, the second for CacheCounts. `process`, `kind`, `name`, `category` and `time_us` have
// neither, so their values must be supplied by whoever writes the row. An entry too many does not
// compile, but one too few leaves a value-initialised column at the end.
const std::array<ColumnSpec, kColumns> kSpecs = {{
    {"process", "text", "the process's number (0 is main's), or `all` for the processes together", kEveryRow,
     nullptr, nullptr},
    {"kind", "text", "the row's kind: `process`, `phase`, `category`, `function` or `service`", kEveryRow, nullptr,
     nullptr},
    {"name", "text", "the phase's, the category's, the function's (always quoted) or the service's name",
     kPhaseRow | kCategoryRow | kFunctionRow | kServiceRow, nullptr, nullptr},
    {"category", "text", "the category's or the function's category (`kernels`, `run-time`, `rest`); `run-time` for a "
     "service", kCategoryRow | kFunctionRow | kServiceRow, nullptr, nullptr},
    {"instructions", "instructions", "executed: in all, in the category, in the function",
     kProcessRow | kCategoryRow | kFunctionRow, [](const Counts &c) { return c.Total(); }, nullptr},
    {"loads", "instructions", "load instructions executed", kProcessRow | kFunctionRow,
     [](const Counts &c) { return c.loads; }, nullptr},
    {"stores", "instructions", "store instructions executed", kProcessRow | kFunctionRow,
     [](const Counts &c) { return c.stores; }, nullptr},
    {"calls", "calls", "service calls: of every service, of the row's service", kProcessRow | kServiceRow,
     [](const Counts &c) { return c.Calls(); }, nullptr},
    {"memfences", "calls", "`zavi_memfence` calls", kProcessRow, [](const Counts &c) { return c.memfences; },
     nullptr},
    {"yields", "calls", "yields: `zavi_yield`, `sched_yield` and the futex waits that yield", kProcessRow,
     [](const Counts &c) { return c.yields; }, nullptr},
    {"time_us", "µs", "simulated time of the reported stretch, rounded down; `all`: the latest process's",
     kProcessRow, nullptr, nullptr},
    {"references", "accesses", "L1 references: loads and stores, an access across a line boundary on both lines, "
     "and the words `zavi_fetch_op` and `zavi_unlock_op` read and write", kProcessAndPhase, nullptr,
     CACHE(references)},
    {"misses", "accesses", "L1 misses: `cold` + `coherence` + `capacity`", kProcessAndPhase, nullptr, CACHE(misses)},
    {"cold", "accesses", "L1 misses on a line this processor never held", kProcessAndPhase, nullptr, CACHE(cold)},
    {"coherence", "accesses", "L1 misses on a line lost to another processor's store: `true_sharing` + "
     "`false_sharing`", kProcessAndPhase, nullptr, CACHE(coherence)},
    {"capacity", "accesses", "L1 capacity or conflict misses: the line lost to a replacement of its own (or its "
     "L2's)", kProcessAndPhase, nullptr, CACHE(capacity)},
    {"transfers", "lines", "lines taken from another processor's cache, which held them dirty", kProcessAndPhase,
     nullptr, CACHE(transfers)},
    {"remote", "accesses", "L1 misses, of any kind, on a line another processor stored last", kProcessAndPhase,
     nullptr, CACHE(remote)},
    {"true_sharing", "accesses", "L1 sharing misses after which a word another processor wrote is touched",
     kProcessAndPhase, nullptr, CACHE(true_sharing)},
    {"false_sharing", "accesses", "the other L1 sharing misses", kProcessAndPhase, nullptr, CACHE(false_sharing)},
    {"upgrades", "stores", "stores to a line others share: their copies invalidated, no data moved",
     kProcessAndPhase, nullptr, CACHE(upgrades)},
    {"invalidations_sent", "copies", "other processors' copies this one's stores invalidated", kProcessAndPhase,
     nullptr, CACHE(invalidations_sent)},
    {"invalidations_received", "copies", "this processor's copies others' stores invalidated, counted in the "
     "phase it last ran in", kProcessAndPhase, nullptr, CACHE(invalidations_received)},
    {"writebacks", "lines", "dirty lines written back as they leave this processor's private caches",
     kProcessAndPhase, nullptr, CACHE(writebacks)},
    {"l2_references", "accesses", "L2 references: the L1's misses", kProcessAndPhase, nullptr,
     CACHE(l2.references)},
    {"l2_misses", "accesses", "L2 misses", kProcessAndPhase, nullptr, CACHE(l2.misses)},
    {"l2_cold", "accesses", "L2 misses on a line this processor never held", kProcessAndPhase, nullptr,
     CACHE(l2.cold)},
    {"l2_capacity", "accesses", "L2 capacity or conflict misses", kProcessAndPhase, nullptr, CACHE(l2.capacity)},
    {"l2_true_sharing", "accesses", "L2 true sharing misses", kProcessAndPhase, nullptr, CACHE(l2.true_sharing)},
    {"l2_false_sharing", "accesses", "L2 false sharing misses", kProcessAndPhase, nullptr,
     CACHE(l2.false_sharing)},
    {"l3_references", "accesses", "L3 references: the private caches' misses that no transfer serves",
     kProcessAndPhase, nullptr, CACHE(l3.references)},
    {"l3_misses", "accesses", "L3 misses", kProcessAndPhase, nullptr, CACHE(l3.misses)},
    {"l3_cold", "accesses", "L3 misses on a line the L3 never held", kProcessAndPhase, nullptr, CACHE(l3.cold)},
    {"l3_capacity", "accesses", "the other L3 misses", kProcessAndPhase, nullptr, CACHE(l3.capacity)},
    {"stall_l1", "cycles", "added to the clock by the accesses the L1 served", kProcessAndPhase, nullptr,
     CACHE(stall_l1)},
    {"stall_l2", "cycles", "added by the accesses the L2 served", kProcessAndPhase, nullptr, CACHE(stall_l2)},
    {"stall_l3", "cycles", "added by the accesses the L3 served", kProcessAndPhase, nullptr, CACHE(stall_l3)},
    {"stall_memory", "cycles", "added by the accesses the memory served", kProcessAndPhase, nullptr,
     CACHE(stall_memory)},
    {"stall_transfer", "cycles", "added by transfers (but those across dies: `stall_cross_die`)", kProcessAndPhase,
     nullptr, CACHE(stall_transfer)},
    {"stall_upgrade", "cycles", "added by upgrades (but those across dies: `stall_cross_die`)", kProcessAndPhase,
     nullptr, CACHE(stall_upgrade)},
    {"wait_l3", "cycles", "waited for room in the L3's bandwidth", kProcessAndPhase, nullptr, CACHE(wait_l3)},
    {"wait_memory", "cycles", "waited for room in the memory's bandwidth", kProcessAndPhase, nullptr,
     CACHE(wait_memory)},
    {"l1_prefetches", "lines", "prefetches the L1's prefetcher issued (no reference or miss of any level)",
     kProcessAndPhase, nullptr, CACHE(l1_prefetch.issued)},
    {"l1_prefetch_useful", "lines", "L1 prefetches a demand found before the line left", kProcessAndPhase, nullptr,
     CACHE(l1_prefetch.useful)},
    {"l1_prefetch_late", "lines", "of the useful L1 prefetches, those still in flight when found", kProcessAndPhase,
     nullptr, CACHE(l1_prefetch.late)},
    {"l1_prefetch_useless", "lines", "L1 prefetches whose line left unused (evicted or invalidated), counted in the "
     "phase the processor last ran in", kProcessAndPhase, nullptr, CACHE(l1_prefetch.useless)},
    {"l1_prefetch_taken", "lines", "L1 prefetches that took the line from another processor (its dirty copy "
     "transferred, or its exclusive copy made shared)", kProcessAndPhase, nullptr, CACHE(l1_prefetch.taken)},
    {"l2_prefetches", "lines", "prefetches the L2's prefetcher issued (no reference or miss of any level)",
     kProcessAndPhase, nullptr, CACHE(l2_prefetch.issued)},
    {"l2_prefetch_useful", "lines", "L2 prefetches a demand found before the line left", kProcessAndPhase, nullptr,
     CACHE(l2_prefetch.useful)},
    {"l2_prefetch_late", "lines", "of the useful L2 prefetches, those still in flight when found", kProcessAndPhase,
     nullptr, CACHE(l2_prefetch.late)},
    {"l2_prefetch_useless", "lines", "L2 prefetches whose line left unused (evicted or invalidated), counted in the "
     "phase the processor last ran in", kProcessAndPhase, nullptr, CACHE(l2_prefetch.useless)},
    {"l2_prefetch_taken", "lines", "L2 prefetches that took the line from another processor (its dirty copy "
     "transferred, or its exclusive copy made shared)", kProcessAndPhase, nullptr, CACHE(l2_prefetch.taken)},
    {"wait_prefetch", "cycles", "waited for prefetched lines still in flight", kProcessAndPhase, nullptr,
     CACHE(wait_prefetch)},
    {"cross_die", "accesses", "L1 misses another die served: a line a processor there held dirty, or one its L3 or "
     "its processors held clean (with dies)", kProcessAndPhase, nullptr, CACHE(cross_die)},
    {"cross_die_upgrades", "stores", "upgrades that invalidated a copy on another die (with dies)", kProcessAndPhase,
     nullptr, CACHE(cross_die_upgrades)},
    {"stall_cross_die", "cycles", "added by the misses and upgrades across dies (in no other stall)",
     kProcessAndPhase, nullptr, CACHE(stall_cross_die)},
    {"wait_line", "cycles", "waited for a line that another request held (with line contention)", kProcessAndPhase,
     nullptr, CACHE(wait_line)},
}};

#undef CACHE

// The size is written out: a tenth key needs the 9 raised or the table does not compile, while
// removing a key without lowering it leaves an empty entry at the end, which DescriptionMarkdown
// would still visit. The meanings go into the Markdown as they stand, backquotes included.
const std::array<DescriptionKey, 9> kKeys = {{
    {"zavi-sim", "the simulator's version: the commit of its source (`-dirty`: with changes)"},
    {"image", "the image, as the command line named it"},
    {"arguments", "the program's arguments, its `argv[0]` (the image's file name) first"},
    {"options", "the simulator's options as given, but `--csv` and its file"},
    {"machine", "the machine file `--machine` named, or `none`"},
    {"memory", "the memory system, as the summary describes it, or `none` (no cache)"},
    {"processors", "processors the guest is told of (`--cpus`, or the machine file's)"},
    {"quantum", "cycles a process runs before the next one does (`--quantum`)"},
    {"mhz", "the simulated clock in MHz: cycles per microsecond (`--mhz`, or the machine file's)"},
}};

// Spells a mask as a list of names for the Markdown's `rows` cell. The kinds are tried in a fixed
// order, so the text does not depend on how the mask was put together: kPhaseRow | kProcessRow
// gives `process, phase`. The separator goes in front of a name once the text has something in it,
// so none is left at either end, and a mask of 0 gives an empty string.
std::string Rows(uint8_t rows) {
    std::string text;
    for (const RowKind kind : {kProcessRow, kPhaseRow, kCategoryRow, kFunctionRow, kServiceRow})
        if (rows & kind) text.append(text.empty() ? "" : ", ").append(RowKindName(kind));
    return text;
}

}  // namespace

// The span looks straight into the table, which lives as long as the program, so a caller may keep
// it but cannot change the entries through it. A column's position here is its index in kSpecs,
// the one compared with kPlainColumns.
std::span<const ColumnSpec> Columns() { return kSpecs; }

const char *RowKindName(RowKind kind) {
    // There is no default case, so that a compiler with switch warnings on can point out a row
    // kind added without a name.
    switch (kind) {
        case kProcessRow: return "process";
        case kPhaseRow: return "phase";
        case kCategoryRow: return "category";
        case kFunctionRow: return "function";
        case kServiceRow: return "service";
    }
    // Reached by a value that is no single kind, such as a mask of two; an empty name keeps
    // callers from appending a null pointer.
    return "";
}

// A view of kKeys on the same terms as Columns: no copy, read-only, in the table's order.
std::span<const DescriptionKey> DescriptionKeys() { return kKeys; }

std::string ColumnsMarkdown() {
    std::string text = "| column | unit | rows | meaning |\n|---|---|---|---|\n";
    // Counts by index because the position, not the entry itself, tells whether a column needs a
    // cache.
    for (size_t k = 0; k < kSpecs.size(); ++k) {
        const ColumnSpec &c = kSpecs[k];
        // Cells are pasted without escaping, so a vertical bar in a name, unit or meaning would
        // split its row into extra cells. The `memfences` entry opens its line with its name in
        // backquotes, then `calls`, then `process` from Rows.
        text.append("| `").append(c.name).append("` | ").append(c.unit).append(" | ").append(Rows(c.rows));
        // The suffix comes from the index alone: a plain column inserted behind the cache counters
        // would be marked as needing a cache, and one inserted ahead of them without raising
        // kPlainColumns would push the last plain column over the border.
        text.append(" | ").append(c.meaning).append(k >= kPlainColumns ? " (with a cache)" : "").append(" |\n");
    }
    return text;
}

// The counterpart of ColumnsMarkdown for the description's keys, with two cells a row. No key
// depends on the machine having a cache, so there is no suffix and a plain loop over the entries
// is enough. The same rule on vertical bars holds for the meanings.
std::string DescriptionMarkdown() {
    std::string text = "| key | value |\n|---|---|\n";
    for (const DescriptionKey &k : kKeys)
        text.append("| `").append(k.key).append("` | ").append(k.meaning).append(" |\n");
    return text;
}
