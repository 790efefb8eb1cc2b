// zavi-sim: the summary on stderr and the CSV.
#include "output/report.h"

#include <inttypes.h>

#include <algorithm>

#include "output/columns.h"
#include "support/error.h"

namespace {

const char *const kCategoryNames[kCategories] = {"kernels", "run-time", "rest"};

// Adds up the phases of one process. Without a cache model the vector is empty and the sum stays
// zero.
CacheCounts CacheTotal(const ProcessFigures &p) {
    CacheCounts sum{};
    for (const CacheCounts &c : p.cache) sum.Add(c);
    return sum;
}

// A figure of a summary's table: a cache column's value in a field of
// its width, or (with rate_of) the column's share of another in per cent.
struct Cell {
    Column column;
    int width;
    // kColumns is one past the last column and so can stand for "no rate": the cell then prints
    // the plain value.
    Column rate_of = kColumns;
    // Printed before the field. A wider lead sets one group of cells apart from the next, as
    // between the L2 and the L3.
    const char *lead = " ";
};

// For cache columns only, from kReferencesColumn on: the column's of_cache is called without a
// check.
uint64_t CacheValue(const CacheCounts &c, Column column) { return Columns()[column].of_cache(c); }

// "zavi-sim: WHO" and the cells, in one line.
void CellRow(FILE *out, const char *who, const CacheCounts &c, std::span<const Cell> cells) {
    // The label is right-aligned in nine places to stand under the header's "proc" or "phase". A
    // longer phase name is not cut but pushes its row to the right.
    fprintf(out, "zavi-sim: %9s", who);
    for (const Cell &cell : cells) {
        fputs(cell.lead, out);
        if (cell.rate_of == kColumns) {
            fprintf(out, "%*" PRIu64, cell.width, CacheValue(c, cell.column));
            continue;
        }
        // The share is of another column of the same counts: 25 misses of 200 references print as
        // 12.500 %. With nothing to divide by, the rate is 0.000 and not a NaN.
        const uint64_t whole = CacheValue(c, cell.rate_of);
        const double rate =
            whole ? 100.0 * static_cast<double>(CacheValue(c, cell.column)) / static_cast<double>(whole) : 0.0;
        fprintf(out, "%*.3f %%", cell.width, rate);
    }
    fputc('\n', out);
}

// The cells stand in the order of the header strings in CacheSummary, so a change here needs the
// same change there. The third value in a cell makes it a rate: misses appear once as a count and
// once as a share of the references.
constexpr Cell kMissCells[] = {{kReferencesColumn, 12}, {kMissesColumn, 10}, {kColdColumn, 10},
                               {kCoherenceColumn, 10},  {kCapacityColumn, 10}, {kMissesColumn, 8, kReferencesColumn},
                               {kTransfersColumn, 10},  {kRemoteColumn, 10}};
constexpr Cell kSharingCells[] = {{kTrueSharingColumn, 12},       {kFalseSharingColumn, 12},
                                  {kUpgradesColumn, 10},          {kInvalidationsSentColumn, 12},
                                  {kInvalidationsReceivedColumn, 12}, {kWritebacksColumn, 11}};
// The L3's first cell spells out kColumns, the default, only to reach the lead after it.
constexpr Cell kLevelCells[] = {{kL2ReferencesColumn, 12},
                                {kL2MissesColumn, 10},
                                {kL2MissesColumn, 8, kL2ReferencesColumn},
                                {kL3ReferencesColumn, 12, kColumns, "  "},
                                {kL3MissesColumn, 10},
                                {kL3MissesColumn, 8, kL3ReferencesColumn}};
constexpr Cell kStallCells[] = {{kStallL1Column, 12},       {kStallL2Column, 12},       {kStallL3Column, 12},
                                {kStallMemoryColumn, 12},   {kStallTransferColumn, 12}, {kStallUpgradeColumn, 12},
                                {kWaitL3Column, 12},        {kWaitMemoryColumn, 12}};
constexpr Cell kDieCells[] = {{kCrossDieColumn, 16}, {kCrossDieUpgradesColumn, 18}, {kStallCrossDieColumn, 16},
                              {kWaitLineColumn, 12}};

// "0-7 8-14": each die's processors, runs of consecutive ones as ranges.
std::string DiesText(const std::vector<std::vector<uint32_t>> &dies) {
    // Dies are separated by spaces and the runs within a die by commas: {0, 1, 2, 5} and {3, 4}
    // give "0-2,5 3-4". Runs are found only where the numbers ascend by one, so an unsorted die is
    // listed piecewise in its own order.
    std::string text;
    for (const std::vector<uint32_t> &die : dies) {
        text.append(text.empty() ? "" : " ");
        std::string members;
        for (size_t i = 0; i < die.size();) {
            // i is the first and j the last index of the run. For {0, 1, 2, 5} the first run ends
            // at j = 2 and the next begins at i = 3, where j stays equal to i and no range is
            // written.
            size_t j = i;
            while (j + 1 < die.size() && die[j + 1] == die[j] + 1) ++j;
            members.append(members.empty() ? "" : ",").append(std::to_string(die[i]));
            if (j > i) members.append("-").append(std::to_string(die[j]));
            i = j + 1;
        }
        text.append(members);
    }
    return text;
}

constexpr Cell kPrefetchCells[] = {{kL1PrefetchesColumn, 11},     {kL1PrefetchUsefulColumn, 9},
                                   {kL1PrefetchLateColumn, 9},    {kL1PrefetchUselessColumn, 9},
                                   {kL1PrefetchTakenColumn, 9},   {kL2PrefetchesColumn, 13, kColumns, "  "},
                                   {kL2PrefetchUsefulColumn, 9},  {kL2PrefetchLateColumn, 9},
                                   {kL2PrefetchUselessColumn, 9}, {kL2PrefetchTakenColumn, 9},
                                   {kWaitPrefetchColumn, 12}};

// "48K:64:12" from the numbers, as a machine file gives no text.
std::string Geometry(const CacheGeometry &g) {
    // A suffix is used only when nothing is lost by it: 49152 gives "48K" and 2097152 gives "2M",
    // but 1536 stays "1536". The larger unit is tried first, or 2 MiB would come out as "2048K".
    const auto size = [](uint64_t bytes) {
        if (bytes >= (1 << 20) && bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + "M";
        if (bytes >= (1 << 10) && bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + "K";
        return std::to_string(bytes);
    };
    std::string text = size(g.size);
    text.append(":").append(std::to_string(g.line)).append(":").append(std::to_string(g.ways));
    return text;
}

// Today's one-level cache keeps its line; a machine of more parts is described part by part.
bool OneLevel(const MemoryConfig &m, const CoreConfig *core) {
    // One part beyond the plain cache is enough to leave the short form. The L1 is read without a
    // check, so the configuration must have one.
    return !m.l2 && !m.l3 && m.l1->cycles == 0 && !m.transfer_cycles && m.upgrade_cycles == 0 &&
           m.memory_bandwidth == 0 && m.name.empty() && !core &&
           !m.l1->prefetch.on();
}

}  // namespace

// Describes the memory system in one line, in the short form for a plain one-level cache and
// otherwise part by part. Parts that are absent or switched off add no words, so the text of a
// machine grows only by what it has.
std::string MemoryText(const MemoryConfig &m, const CoreConfig *core) {
    if (OneLevel(m, core))
        return "a data cache " + Geometry(m.l1->geometry) + " (size:line:ways) per processor, " +
               std::to_string(m.memory_cycles) + " cycles per miss";
    std::string text = "memory system";
    if (!m.name.empty()) text.append(" of the machine ").append(m.name);
    text.append(" (size:line:ways, cycles):");
    // Appends one level to the text, as " L1 48K:64:12 5 private,". The closing comma lets the
    // next level or the memory follow directly. A bandwidth of 0 is left out.
    const auto level = [&text](const char *name, const LevelConfig &l, const char *kind) {
        text.append(" ").append(name).append(" ").append(Geometry(l.geometry)).append(" ");
        text.append(std::to_string(l.cycles)).append(" ").append(kind);
        if (l.bandwidth) text.append(" ").append(std::to_string(l.bandwidth)).append(" lines/100 cycles");
        text.append(",");
    };
    level("L1", *m.l1, "private");
    if (m.l2) level("L2", *m.l2, "private inclusive");
    if (m.l3) level("L3", *m.l3, m.has_dies() ? "per die" : "shared");
    text.append(" memory ").append(std::to_string(m.memory_cycles));
    if (m.memory_bandwidth) text.append(" ").append(std::to_string(m.memory_bandwidth)).append(" lines/100 cycles");
    text.append(", transfer ").append(std::to_string(m.transfer()));
    text.append(", upgrade ").append(std::to_string(m.upgrade_cycles));
    if (core) text.append("; ").append(core->Text());
    // What a machine without prefetchers or fair sharing does not name, so that its text stays what it was.
    for (const auto &[name, l] : {std::pair{"L1", &m.l1}, std::pair{"L2", &m.l2}}) {
        // l points at the level's holder in the configuration: the first test asks whether the
        // level is there, and must come before its prefetcher is read.
        if (!*l || !(*l)->prefetch.on()) continue;
        const PrefetchConfig &f = (*l)->prefetch;
        text.append(", ").append(name).append(" prefetch ").append(PrefetchConfig::Name(f.kind));
        text.append(" degree ").append(std::to_string(f.degree));
        // The distance is named for the stream prefetcher only; for other kinds the degree is the
        // last figure.
        if (f.kind == PrefetchKind::kStream) text.append(" distance ").append(std::to_string(f.distance));
    }
    if (m.fair_bandwidth) text.append(", bandwidth shared fairly");
    if (m.has_dies())
        text.append(", cross-die ").append(std::to_string(m.cross_die())).append(" between ")
            .append(std::to_string(m.l3->dies.size())).append(" dies (").append(DiesText(m.l3->dies)).append(")");
    if (m.line_contention) text.append(", one request at a time per line");
    if (m.scattered_pages) text.append(", pages scattered");
    return text;
}

namespace {

// The same rows for every process and for all of them together.
void Table(FILE *out, const ReportInput &in, const char *header, std::span<const Cell> cells) {
    fputs(header, out);
    CacheCounts all{};
    for (const ReportProcess &p : in.processes) {
        const CacheCounts t = CacheTotal(*p.figures);
        CellRow(out, std::to_string(p.id).c_str(), t, cells);
        all.Add(t);
    }
    // The last row is computed from the summed counts, so its rates are weighted: 10 misses of 100
    // and 10 of 300 give 20 of 400, or 5.000 %, and not the mean of the two rates.
    CellRow(out, "all", all, cells);
}

// Prints the memory system's text, the misses by process and by phase, and then the tables that
// apply to this machine. It reads the memory configuration and the phases without a check, so it
// is called only for a run with a cache.
void CacheSummary(FILE *out, const ReportInput &in) {
    const MemoryConfig &m = *in.memory;
    fprintf(out, "zavi-sim: %s\n", MemoryText(m, in.core).c_str());
    fprintf(out, "zavi-sim:      proc   references     misses       cold  coherence   capacity  miss rate  transfers"
                 "     remote\n");
    CacheCounts all{};
    // Sums over the processes, by phase. The index is the one into the phases' names, so a
    // process's cache vector must not be longer than that list.
    std::vector<CacheCounts> phases(in.phases->names.size(), CacheCounts{});
    // This loop does the work of Table and gathers the phases in the same pass.
    for (const ReportProcess &p : in.processes) {
        const CacheCounts t = CacheTotal(*p.figures);
        CellRow(out, std::to_string(p.id).c_str(), t, kMissCells);
        all.Add(t);
        for (size_t k = 0; k < p.figures->cache.size(); ++k) phases[k].Add(p.figures->cache[k]);
    }
    CellRow(out, "all", all, kMissCells);
    fprintf(out, "zavi-sim:     phase   references     misses       cold  coherence   capacity  miss rate  transfers"
                 "     remote\n");
    // Phases without a reference are left out, so kernels that never reached the cache take no
    // line.
    for (size_t k = 0; k < phases.size(); ++k)
        if (phases[k].references) CellRow(out, in.phases->names[k].c_str(), phases[k], kMissCells);
    Table(out, in,
          "zavi-sim:      proc true sharing false sharing upgrades invalidations sent / received  writebacks\n",
          kSharingCells);
    // One of the two levels is enough for the table; the columns of both are printed then.
    if (m.l2 || m.l3)
        Table(out, in,
              "zavi-sim:      proc  L2 accesses  L2 misses  miss rate   L3 accesses  L3 misses  miss rate\n",
              kLevelCells);
    Table(out, in,
          "zavi-sim:      proc  cycles: L1 hits    L2 hits      L3 hits       memory    transfers     upgrades"
          "   waited: L3       memory\n",
          kStallCells);
    // The L2's prefetcher is asked only after the L2 is known to be there.
    if (m.l1->prefetch.on() || (m.l2 && m.l2->prefetch.on()))
        Table(out, in,
              "zavi-sim:      proc L1 prefetch    useful      late   useless     taken    L2 prefetch    useful    "
              "  late   useless     taken       waited\n",
              kPrefetchCells);
    if (m.has_dies() || m.line_contention)
        Table(out, in, "zavi-sim:      proc cross-die misses cross-die upgrades cross-die cycles waited: line\n",
              kDieCells);
}

// With a core with time: its cycles of issue and of each wait (the cache's cycles above are each access's
// answer, whether the core waited for it or not).
void CoreSummary(FILE *out, const ReportInput &in) {
    fprintf(out, "zavi-sim:      proc  core cycles: issue  waited: window        slots      address       stores"
                 "       fences\n");
    // Shared by the processes' rows and the "all" row, so that both keep the header's widths.
    const auto row = [out](const char *who, const CoreCounts &c) {
        fprintf(out, "zavi-sim: %9s %19" PRIu64 " %15" PRIu64 " %12" PRIu64 " %12" PRIu64 " %12" PRIu64 " %12" PRIu64
                     "\n",
                who, c.issue, c.window, c.slots, c.address, c.stores, c.fences);
    };
    CoreCounts all;
    for (const ReportProcess &p : in.processes) {
        const CoreCounts &c = p.figures->core;
        row(std::to_string(p.id).c_str(), c);
        // Summed field by field: a wait added to CoreCounts needs a line here, or it is missing
        // from the "all" row.
        all.issue += c.issue;
        all.window += c.window;
        all.slots += c.slots;
        all.address += c.address;
        all.stores += c.stores;
        all.fences += c.fences;
    }
    row("all", all);
}

// The instructions by category, then the process rows' columns.
void Row(FILE *out, const char *who, const Counts &c, uint64_t us) {
    // The schema has no column per category, only the category rows, so these three are read from
    // the counts directly.
    fprintf(out, "zavi-sim: %5s %12" PRIu64 " %12" PRIu64 " %12" PRIu64, who, c.instructions[kKernels],
            c.instructions[kRuntime], c.instructions[kRest]);
    const std::pair<Column, int> cells[] = {{kInstructionsColumn, 13}, {kLoadsColumn, 12}, {kStoresColumn, 12},
                                            {kCallsColumn, 9},         {kMemfencesColumn, 9}, {kYieldsColumn, 9}};
    for (const auto &[column, width] : cells) fprintf(out, " %*" PRIu64, width, Columns()[column].of_counts(c));
    // The time is passed in, as Counts holds none.
    fprintf(out, " %12" PRIu64 "\n", us);
}

// A CSV record: a cell per column of the run's CSV, empty unless set.
class Record {
public:
    // The width is fixed here: kPlainColumns cells without a cache, kColumns with one. Setting a
    // cache column in a run without a cache would write past the end.
    explicit Record(const ReportInput &in) : cells_(ColumnsOf(in.memory != nullptr)) {}
    // The text is stored as given and printed unchanged, so the caller quotes whatever may hold a
    // comma or a quote.
    void Set(Column column, std::string text) { cells_[column] = std::move(text); }
    void Set(Column column, uint64_t value) { cells_[column] = std::to_string(value); }
    // A process row's counts, its time; the cache's columns, with a cache.
    void SetCounts(const Counts &c, uint64_t time_us) {
        // Columns without an of_counts, such as those holding text, are passed over and keep what
        // was set before.
        for (size_t k = 0; k < kPlainColumns; ++k)
            if (Columns()[k].of_counts) Set(static_cast<Column>(k), Columns()[k].of_counts(c));
        Set(kTimeColumn, time_us);
    }
    void SetCache(const CacheCounts &c) {
        // Starts at the first cache column. A record without a cache ends there, so the loop would
        // do nothing.
        for (size_t k = kPlainColumns; k < cells_.size(); ++k) Set(static_cast<Column>(k), Columns()[k].of_cache(c));
    }
    void Print(FILE *out) const {
        for (size_t k = 0; k < cells_.size(); ++k) {
            // Empty cells still get their comma, which gives each row as many fields as the
            // header.
            if (k) fputc(',', out);
            fputs(cells_[k].c_str(), out);
        }
        fputc('\n', out);
    }

private:
    std::vector<std::string> cells_;
};

}  // namespace

// Prints the processes with their sum, the calls by service and the functions with the most
// instructions, then the cache's and the core's tables if the run had them.
void PrintSummary(FILE *out, const ReportInput &in) {
    Counts all;
    uint64_t latest = 0;
    fprintf(out, "zavi-sim: %zu processes, quantum %" PRIu64 " cycles, %" PRIu64 " MHz\n", in.processes.size(),
            in.quantum, in.mhz);
    fprintf(out, "zavi-sim:  proc      kernels     run-time         rest         total        loads       stores"
                 "  services memfences    yields    time (us)\n");
    for (const ReportProcess &p : in.processes) {
        Row(out, std::to_string(p.id).c_str(), p.figures->counts, p.time_us);
        all.Add(p.figures->counts);
        // The "all" row shows the latest time and not a sum: processes at 300 and 500 us give 500.
        latest = std::max(latest, p.time_us);
    }
    Row(out, "all", all, latest);
    std::string calls;
    // The calls and the service names share one index. Services never called are left out, and if
    // none was called the line says "none".
    for (size_t s = 0; s < all.calls.size(); ++s)
        if (all.calls[s]) calls += std::string(" ") + in.service_names[s] + " " + std::to_string(all.calls[s]);
    fprintf(out, "zavi-sim: service calls:%s\n", calls.empty() ? " none" : calls.c_str());
    const std::vector<Function> &functions = *in.functions;
    // Instructions by function over all processes. ForEachFunction serves processes with a full
    // table and compacted ones alike, and gives the function's index in both cases.
    std::vector<uint64_t> sums(functions.size(), 0);
    for (const ReportProcess &p : in.processes)
        p.figures->ForEachFunction([&sums](size_t f, const FunctionCounts &c) { sums[f] += c.instructions; });
    std::vector<std::pair<uint64_t, size_t>> ranked;
    for (size_t f = 0; f < functions.size(); ++f)
        if (sums[f]) ranked.push_back({sums[f], f});
    // Most instructions first; equal sums go by the function's index. std::sort does not keep the
    // order of equals, so without this rule ties could be listed differently from one library to
    // another.
    std::sort(ranked.begin(), ranked.end(), [](const auto &x, const auto &y) {
        return x.first != y.first ? x.first > y.first : x.second < y.second;
    });
    // At most eight functions are listed, fewer if fewer executed anything.
    for (size_t i = 0; i < ranked.size() && i < 8; ++i)
        fprintf(out, "zavi-sim: %14" PRIu64 "  %-8s  %s\n", ranked[i].first,
                kCategoryNames[functions[ranked[i].second].category], functions[ranked[i].second].name.c_str());
    if (in.memory) CacheSummary(out, in);
    // The core's cycles need the cache model too: with a core but no memory system they are not
    // printed.
    if (in.memory && in.core) CoreSummary(out, in);
}

// Encloses the text in quotes and doubles those inside, so a"b becomes "a""b" and reads back as
// one field.
std::string CsvQuoted(const std::string &text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// Quotes only where a comma, a quote or a line break would split the field; other text stays bare.
std::string CsvField(const std::string &text) {
    return text.find_first_of(",\"\r\n") == std::string::npos ? text : CsvQuoted(text);
}

// Writes the description, the header, then for each process its own row followed by its phases,
// categories, functions and services, and at the end the rows for all processes. Each row is a
// Record, so all have the header's columns.
void PrintCsv(FILE *out, const ReportInput &in) {
    // The run's description, then the header: with a cache, every row has
    // the cache's columns, filled in the process and phase rows.
    for (const auto &[key, value] : in.description) fprintf(out, "# %s: %s\n", key.c_str(), value.c_str());
    // The header is a Record itself, filled with the columns' names, which ties its width and
    // order to the rows below.
    Record header(in);
    for (size_t k = 0; k < ColumnsOf(in.memory != nullptr); ++k)
        header.Set(static_cast<Column>(k), Columns()[k].name);
    header.Print(out);
    CacheCounts cache_all{};
    Counts all;
    uint64_t latest = 0;
    const std::vector<Function> &functions = *in.functions;
    // Starts a row with its four labels; the caller sets the figures of its kind and prints it.
    // The name goes in as it is, so callers quote it first where needed.
    const auto row = [&in](const std::string &process, RowKind kind, const std::string &name = "",
                           const char *category = "") {
        Record r(in);
        r.Set(kProcessColumn, process);
        r.Set(kKindColumn, RowKindName(kind));
        r.Set(kNameColumn, name);
        r.Set(kCategoryColumn, category);
        return r;
    };
    for (const ReportProcess &p : in.processes) {
        const ProcessFigures &f = *p.figures;
        const Counts &c = f.counts;
        const std::string id = std::to_string(p.id);
        Record process = row(id, kProcessRow);
        process.SetCounts(c, p.time_us);
        if (in.memory) {
            const CacheCounts t = CacheTotal(f);
            process.SetCache(t);
            cache_all.Add(t);
        }
        process.Print(out);
        for (size_t k = 0; k < f.cache.size(); ++k) {
            // As in the summary, a phase without references gets no row.
            if (!f.cache[k].references) continue;
            Record phase = row(id, kPhaseRow, CsvField(in.phases->names[k]));
            phase.SetCache(f.cache[k]);
            phase.Print(out);
        }
        // Category rows are written even at zero, unlike those of phases, functions and services,
        // so a reader finds all of them for each process.
        for (int k = 0; k < kCategories; ++k) {
            Record category = row(id, kCategoryRow, kCategoryNames[k], kCategoryNames[k]);
            category.Set(kInstructionsColumn, c.instructions[k]);
            category.Print(out);
        }
        f.ForEachFunction([&](size_t fn, const FunctionCounts &counts) {
            // Function names are always quoted, since a C++ parameter list often holds commas.
            Record function =
                row(id, kFunctionRow, CsvQuoted(functions[fn].name), kCategoryNames[functions[fn].category]);
            function.Set(kInstructionsColumn, counts.instructions);
            function.Set(kLoadsColumn, counts.loads);
            function.Set(kStoresColumn, counts.stores);
            function.Print(out);
        });
        for (size_t s = 0; s < c.calls.size(); ++s) {
            if (!c.calls[s]) continue;
            // Service rows carry the run-time category and fill the calls column only.
            Record service = row(id, kServiceRow, in.service_names[s], kCategoryNames[kRuntime]);
            service.Set(kCallsColumn, c.calls[s]);
            service.Print(out);
        }
        all.Add(c);
        latest = std::max(latest, p.time_us);
    }
    // The process column holds "all" in place of a number. Someone summing a column must leave
    // these rows out, or each figure counts twice.
    Record whole = row("all", kProcessRow);
    whole.SetCounts(all, latest);
    if (in.memory) whole.SetCache(cache_all);
    whole.Print(out);
    // Only the process and category rows are repeated for all processes; sums by phase, function
    // or service are left to the reader of the CSV.
    for (int k = 0; k < kCategories; ++k) {
        Record category = row("all", kCategoryRow, kCategoryNames[k], kCategoryNames[k]);
        category.Set(kInstructionsColumn, all.instructions[k]);
        category.Print(out);
    }
}
