// zavi-sim: the summary on stderr and the CSV.
#include "report.h"

#include <inttypes.h>

#include <algorithm>

#include "error.h"

namespace {

// Indexed by Function::category and by the slots of Counts::instructions, so the order must stay
// that of kKernels, kRuntime and kRest. The CSV's service rows spell "run-time" out by hand and
// have to change together with it.
const char *const kCategoryNames[kCategories] = {"kernels", "run-time", "rest"};

// The cache figures are kept per phase, and a process's own figures are their sum. With no phases
// the result is all zeros.
CacheCounts CacheTotal(const ProcessFigures &p) {
    CacheCounts sum{};
    for (const CacheCounts &c : p.cache) sum.Add(c);
    return sum;
}

// Serves processes, phases and the "all" line alike. The column widths are matched by hand to the
// two headers in CacheSummary, so a change here needs one there.
void CacheRow(FILE *out, const char *who, const CacheCounts &c) {
    // A process or phase without references shows 0.000 % instead of dividing by zero; 50 misses
    // in 2000 references show 2.500 %.
    const double rate = c.references ? 100.0 * static_cast<double>(c.misses) / static_cast<double>(c.references) : 0.0;
    fprintf(out,
            "zavi-sim: %9s %12" PRIu64 " %10" PRIu64 " %10" PRIu64 " %10" PRIu64 " %10" PRIu64 " %8.3f %% %10" PRIu64
            " %10" PRIu64 "\n",
            who, c.references, c.misses, c.cold, c.coherence, c.capacity, rate, c.transfers, c.remote);
}

// "48K:64:12" from the numbers, as a machine file gives no text.
std::string Geometry(const CacheGeometry &g) {
    // A suffix is used only where it divides the size exactly, so no digits are lost: 49152 gives
    // "48K", 1572864 is over 1M but no multiple of it and gives "1536K", and 1000 stays "1000".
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
bool OneLevel(const MemoryConfig &m) {
    // The first level must be present, as m.l1 is read without a test. A name alone is enough to
    // get the longer description, even when the numbers are those of a plain cache.
    return !m.l2 && !m.l3 && m.l1->cycles == 0 && !m.transfer_cycles && m.upgrade_cycles == 0 &&
           m.memory_bandwidth == 0 && m.name.empty();
}

// Writes exactly one line, in one of two forms chosen by OneLevel.
void Describe(FILE *out, const MemoryConfig &m) {
    if (OneLevel(m)) {
        fprintf(out, "zavi-sim: a data cache %s (size:line:ways) per processor, %" PRIu64 " cycles per miss\n",
                Geometry(m.l1->geometry).c_str(), m.memory_cycles);
        return;
    }
    std::string text = "zavi-sim: memory system";
    if (!m.name.empty()) text.append(" of the machine ").append(m.name);
    text.append(" (size:line:ways, cycles):");
    // Each level ends with its own comma, so the levels that are absent leave no gap and the
    // memory part can follow directly. A level of 49152 bytes, 64-byte lines, 12 ways and 5 cycles
    // reads " L1 48K:64:12 5 private,"; a bandwidth of 0 is left out.
    const auto level = [&text](const char *name, const LevelConfig &l, const char *kind) {
        text.append(" ").append(name).append(" ").append(Geometry(l.geometry)).append(" ");
        text.append(std::to_string(l.cycles)).append(" ").append(kind);
        if (l.bandwidth) text.append(" ").append(std::to_string(l.bandwidth)).append(" lines/100 cycles");
        text.append(",");
    };
    level("L1", *m.l1, "private");
    if (m.l2) level("L2", *m.l2, "private inclusive");
    if (m.l3) level("L3", *m.l3, "shared");
    text.append(" memory ").append(std::to_string(m.memory_cycles));
    if (m.memory_bandwidth) text.append(" ").append(std::to_string(m.memory_bandwidth)).append(" lines/100 cycles");
    text.append(", transfer ").append(std::to_string(m.transfer()));
    text.append(", upgrade ").append(std::to_string(m.upgrade_cycles)).append("\n");
    // The text holds the machine's name, which may contain a percent sign, so it is written as it
    // is and not used as a format.
    fputs(text.c_str(), out);
}

// The six counts follow the order of the header that CacheSummary passes to Table along with this
// function.
void SharingRow(FILE *out, const char *who, const CacheCounts &c) {
    fprintf(out,
            "zavi-sim: %9s %12" PRIu64 " %12" PRIu64 " %10" PRIu64 " %12" PRIu64 " %12" PRIu64 " %11" PRIu64 "\n",
            who, c.true_sharing, c.false_sharing, c.upgrades, c.invalidations_sent, c.invalidations_received,
            c.writebacks);
}

void LevelRow(FILE *out, const char *who, const CacheCounts &c) {
    const auto rate = [](const LevelCounts &l) {
        return l.references ? 100.0 * static_cast<double>(l.misses) / static_cast<double>(l.references) : 0.0;
    };
    fprintf(out, "zavi-sim: %9s %12" PRIu64 " %10" PRIu64 " %8.3f %%  %12" PRIu64 " %10" PRIu64 " %8.3f %%\n", who,
            c.l2.references, c.l2.misses, rate(c.l2), c.l3.references, c.l3.misses, rate(c.l3));
}

// These are cycles, not events: six columns by what the stall was for, then the two waits that the
// header puts under "waited".
void StallRow(FILE *out, const char *who, const CacheCounts &c) {
    fprintf(out,
            "zavi-sim: %9s %12" PRIu64 " %12" PRIu64 " %12" PRIu64 " %12" PRIu64 " %12" PRIu64 " %12" PRIu64
            " %12" PRIu64 " %12" PRIu64 "\n",
            who, c.stall_l1, c.stall_l2, c.stall_l3, c.stall_memory, c.stall_transfer, c.stall_upgrade, c.wait_l3,
            c.wait_memory);
}

// The same rows for every process and for all of them together.
void Table(FILE *out, const ReportInput &in, const char *header, void (*row)(FILE *, const char *, const CacheCounts &)) {
    // The header and the row function are a pair: nothing checks that their columns agree.
    fputs(header, out);
    CacheCounts all{};
    for (const ReportProcess &p : in.processes) {
        const CacheCounts t = CacheTotal(*p.figures);
        row(out, std::to_string(p.id).c_str(), t);
        all.Add(t);
    }
    // Summed from the processes' totals, so it is printed even with no processes, as a row of
    // zeros.
    row(out, "all", all);
}

// Needs in.memory to be set; PrintSummary calls it only then. The first table is not made by Table
// because the same pass over the processes also gathers the sums per phase.
void CacheSummary(FILE *out, const ReportInput &in) {
    const MemoryConfig &m = *in.memory;
    Describe(out, m);
    fprintf(out, "zavi-sim:      proc   references     misses       cold  coherence   capacity  miss rate  transfers"
                 "     remote\n");
    CacheCounts all{};
    std::vector<CacheCounts> phases(in.phases->names.size(), CacheCounts{});
    for (const ReportProcess &p : in.processes) {
        const CacheCounts t = CacheTotal(*p.figures);
        CacheRow(out, std::to_string(p.id).c_str(), t);
        all.Add(t);
        // A process may have figures for fewer phases than there are names, but not for more:
        // phases has one entry per name and k is not checked against it.
        for (size_t k = 0; k < p.figures->cache.size(); ++k) phases[k].Add(p.figures->cache[k]);
    }
    CacheRow(out, "all", all);
    fprintf(out, "zavi-sim:     phase   references     misses       cold  coherence   capacity  miss rate  transfers"
                 "     remote\n");
    for (size_t k = 0; k < phases.size(); ++k)
        if (phases[k].references) CacheRow(out, in.phases->names[k].c_str(), phases[k]);
    Table(out, in,
          "zavi-sim:      proc true sharing false sharing upgrades invalidations sent / received  writebacks\n",
          SharingRow);
    if (m.l2 || m.l3)
        Table(out, in,
              "zavi-sim:      proc  L2 accesses  L2 misses  miss rate   L3 accesses  L3 misses  miss rate\n",
              LevelRow);
    Table(out, in,
          "zavi-sim:      proc  cycles: L1 hits    L2 hits      L3 hits       memory    transfers     upgrades"
          "   waited: L3       memory\n",
          StallRow);
}

// The time is passed separately because the "all" row does not add it up as it does the counts.
void Row(FILE *out, const char *who, const Counts &c, uint64_t us) {
    fprintf(out,
            "zavi-sim: %5s %12" PRIu64 " %12" PRIu64 " %12" PRIu64 " %13" PRIu64 " %12" PRIu64 " %12" PRIu64
            " %9" PRIu64 " %9" PRIu64 " %9" PRIu64 " %12" PRIu64 "\n",
            who, c.instructions[kKernels], c.instructions[kRuntime], c.instructions[kRest], c.Total(), c.loads,
            c.stores, c.Calls(), c.memfences, c.yields, us);
}

// The columns of CacheColumns, in its order.
void CsvCache(FILE *out, const CacheCounts &c) {
    // Each value brings its own leading comma, so the caller must have ended its part of the row
    // without one. The order must be that of the names in kCacheColumns.
    const uint64_t values[] = {c.references, c.misses, c.cold, c.coherence, c.capacity, c.transfers, c.remote,
                               c.true_sharing, c.false_sharing, c.upgrades, c.invalidations_sent,
                               c.invalidations_received, c.writebacks, c.l2.references, c.l2.misses, c.l2.cold,
                               c.l2.capacity, c.l2.true_sharing, c.l2.false_sharing, c.l3.references, c.l3.misses,
                               c.l3.cold, c.l3.capacity, c.stall_l1, c.stall_l2, c.stall_l3, c.stall_memory,
                               c.stall_transfer, c.stall_upgrade, c.wait_l3, c.wait_memory};
    // Catches a value added or removed here, but not a changed order, nor a difference from
    // kCacheColumns or from the 31 commas of blank in PrintCsv. All three must change together.
    static_assert(sizeof values / sizeof values[0] == 31);
    for (const uint64_t v : values) fprintf(out, ",%" PRIu64, v);
}

// The first seven as they have always been; the rest after them.
constexpr const char kCacheColumns[] =
    ",references,misses,cold,coherence,capacity,transfers,remote,true_sharing,false_sharing,upgrades,"
    "invalidations_sent,invalidations_received,writebacks,l2_references,l2_misses,l2_cold,l2_capacity,"
    "l2_true_sharing,l2_false_sharing,l3_references,l3_misses,l3_cold,l3_capacity,stall_l1,stall_l2,stall_l3,"
    "stall_memory,stall_transfer,stall_upgrade,wait_l3,wait_memory";

}  // namespace

void PrintSummary(FILE *out, const ReportInput &in) {
    Counts all;
    uint64_t latest = 0;
    fprintf(out, "zavi-sim: %zu processes, quantum %" PRIu64 " instructions, %" PRIu64 " MHz\n", in.processes.size(),
            in.quantum, in.mhz);
    fprintf(out, "zavi-sim:  proc      kernels     run-time         rest         total        loads       stores"
                 "  services memfences    yields    time (us)\n");
    for (const ReportProcess &p : in.processes) {
        Row(out, std::to_string(p.id).c_str(), p.figures->counts, p.time_us);
        all.Add(p.figures->counts);
        // The processes share one simulated time, so the run's time is the latest process's, not
        // the sum: 900 us and 1200 us give 1200.
        latest = std::max(latest, p.time_us);
    }
    Row(out, "all", all, latest);
    std::string calls;
    // A service's index in calls is also its index in service_names, which must therefore cover
    // every service that was called.
    for (size_t s = 0; s < all.calls.size(); ++s)
        if (all.calls[s]) calls += std::string(" ") + in.service_names[s] + " " + std::to_string(all.calls[s]);
    fprintf(out, "zavi-sim: service calls:%s\n", calls.empty() ? " none" : calls.c_str());
    const std::vector<Function> &functions = *in.functions;
    std::vector<std::pair<uint64_t, size_t>> ranked;
    for (size_t f = 0; f < functions.size(); ++f) {
        uint64_t sum = 0;
        // per_function must have an entry for each function of the image, in the same order, for
        // every process.
        for (const ReportProcess &p : in.processes) sum += p.figures->per_function[f].instructions;
        if (sum) ranked.push_back({sum, f});
    }
    // Most instructions first. Equal sums fall back to the function's index, since std::sort does
    // not keep the order of equals and the same run could otherwise list them differently.
    std::sort(ranked.begin(), ranked.end(), [](const auto &x, const auto &y) {
        return x.first != y.first ? x.first > y.first : x.second < y.second;
    });
    for (size_t i = 0; i < ranked.size() && i < 8; ++i)
        fprintf(out, "zavi-sim: %14" PRIu64 "  %-8s  %s\n", ranked[i].first,
                kCategoryNames[functions[ranked[i].second].category], functions[ranked[i].second].name.c_str());
    if (in.memory) CacheSummary(out, in);
}

// Doubles each quote inside the text: a"b becomes "a""b".
std::string CsvQuoted(const std::string &text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// Function names skip this test and go straight to CsvQuoted, so that their column is quoted
// throughout.
std::string CsvField(const std::string &text) {
    return text.find_first_of(",\"\r\n") == std::string::npos ? text : CsvQuoted(text);
}

void PrintCsv(FILE *out, const ReportInput &in) {
    // With a cache, every row gains the cache's columns, filled in the
    // process and phase rows.
    const std::string blank = in.memory ? std::string(31, ',') : "";
    // Eleven columns come before the cache's. Each row below must fill all eleven, with bare
    // commas where it has no figure, or the cache's columns shift.
    fprintf(out, "process,kind,name,category,instructions,loads,stores,calls,memfences,yields,time_us%s\n",
            in.memory ? kCacheColumns : "");
    CacheCounts cache_all{};
    Counts all;
    uint64_t latest = 0;
    const std::vector<Function> &functions = *in.functions;
    for (const ReportProcess &p : in.processes) {
        const ProcessFigures &f = *p.figures;
        const Counts &c = f.counts;
        fprintf(out, "%d,process,,,%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64,
                p.id, c.Total(), c.loads, c.stores, c.Calls(), c.memfences, c.yields, p.time_us);
        if (in.memory) {
            const CacheCounts t = CacheTotal(f);
            CsvCache(out, t);
            cache_all.Add(t);
        }
        fputc('\n', out);
        // This does not test in.memory: without a cache it relies on f.cache being empty, as a
        // phase row would be wider than the header.
        for (size_t k = 0; k < f.cache.size(); ++k) {
            if (!f.cache[k].references) continue;
            fprintf(out, "%d,phase,%s,,,,,,,,", p.id, CsvField(in.phases->names[k]).c_str());
            CsvCache(out, f.cache[k]);
            fputc('\n', out);
        }
        for (int k = 0; k < kCategories; ++k)
            fprintf(out, "%d,category,%s,%s,%" PRIu64 ",,,,,,%s\n", p.id, kCategoryNames[k], kCategoryNames[k],
                    c.instructions[k], blank.c_str());
        for (size_t fn = 0; fn < functions.size(); ++fn)
            if (f.per_function[fn].instructions)
                fprintf(out, "%d,function,%s,%s,%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",,,,%s\n", p.id,
                        CsvQuoted(functions[fn].name).c_str(), kCategoryNames[functions[fn].category],
                        f.per_function[fn].instructions, f.per_function[fn].loads, f.per_function[fn].stores,
                        blank.c_str());
        // The count stands in the calls column, the eighth; instructions, loads and stores are
        // left empty.
        for (size_t s = 0; s < c.calls.size(); ++s)
            if (c.calls[s])
                fprintf(out, "%d,service,%s,run-time,,,,%" PRIu64 ",,,%s\n", p.id, in.service_names[s], c.calls[s],
                        blank.c_str());
        all.Add(c);
        latest = std::max(latest, p.time_us);
    }
    // The rows for "all" come last and cover only the process and category kinds; totals per
    // phase, function or service have to be added up by the reader.
    fprintf(out, "all,process,,,%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64,
            all.Total(), all.loads, all.stores, all.Calls(), all.memfences, all.yields, latest);
    if (in.memory) CsvCache(out, cache_all);
    fputc('\n', out);
    for (int k = 0; k < kCategories; ++k)
        fprintf(out, "all,category,%s,%s,%" PRIu64 ",,,,,,%s\n", kCategoryNames[k], kCategoryNames[k],
                all.instructions[k], blank.c_str());
}
