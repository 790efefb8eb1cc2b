// zavi-sim: the summary on stderr and the CSV.
#include "report.h"

#include <inttypes.h>

#include <algorithm>

#include "error.h"

namespace {

const char *const kCategoryNames[kCategories] = {"kernels", "run-time", "rest"};

CacheCounts CacheTotal(const ProcessFigures &p) {
    CacheCounts sum{};
    for (const CacheCounts &c : p.cache) sum.Add(c);
    return sum;
}

void CacheRow(FILE *out, const char *who, const CacheCounts &c) {
    const double rate = c.references ? 100.0 * static_cast<double>(c.misses) / static_cast<double>(c.references) : 0.0;
    fprintf(out,
            "zavi-sim: %9s %12" PRIu64 " %10" PRIu64 " %10" PRIu64 " %10" PRIu64 " %10" PRIu64 " %8.3f %% %10" PRIu64
            " %10" PRIu64 "\n",
            who, c.references, c.misses, c.cold, c.coherence, c.capacity, rate, c.transfers, c.remote);
}

void CacheSummary(FILE *out, const ReportInput &in) {
    fprintf(out, "zavi-sim: a data cache %s (size:line:ways) per processor, %" PRIu64 " cycles per miss\n",
            in.cache_text.c_str(), in.miss_cycles);
    fprintf(out, "zavi-sim:      proc   references     misses       cold  coherence   capacity  miss rate  transfers"
                 "     remote\n");
    CacheCounts all{};
    std::vector<CacheCounts> phases(in.phases->names.size(), CacheCounts{});
    for (const ReportProcess &p : in.processes) {
        const CacheCounts t = CacheTotal(*p.figures);
        CacheRow(out, std::to_string(p.id).c_str(), t);
        all.Add(t);
        for (size_t k = 0; k < p.figures->cache.size(); ++k) phases[k].Add(p.figures->cache[k]);
    }
    CacheRow(out, "all", all);
    fprintf(out, "zavi-sim:     phase   references     misses       cold  coherence   capacity  miss rate  transfers"
                 "     remote\n");
    for (size_t k = 0; k < phases.size(); ++k)
        if (phases[k].references) CacheRow(out, in.phases->names[k].c_str(), phases[k]);
}

void Row(FILE *out, const char *who, const Counts &c, uint64_t us) {
    fprintf(out,
            "zavi-sim: %5s %12" PRIu64 " %12" PRIu64 " %12" PRIu64 " %13" PRIu64 " %12" PRIu64 " %12" PRIu64
            " %9" PRIu64 " %9" PRIu64 " %9" PRIu64 " %12" PRIu64 "\n",
            who, c.instructions[kKernels], c.instructions[kRuntime], c.instructions[kRest], c.Total(), c.loads,
            c.stores, c.Calls(), c.memfences, c.yields, us);
}

void CsvCache(FILE *out, const CacheCounts &c) {
    fprintf(out, ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64, c.references,
            c.misses, c.cold, c.coherence, c.capacity, c.transfers, c.remote);
}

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
        latest = std::max(latest, p.time_us);
    }
    Row(out, "all", all, latest);
    std::string calls;
    for (size_t s = 0; s < all.calls.size(); ++s)
        if (all.calls[s]) calls += std::string(" ") + in.service_names[s] + " " + std::to_string(all.calls[s]);
    fprintf(out, "zavi-sim: service calls:%s\n", calls.empty() ? " none" : calls.c_str());
    const std::vector<Function> &functions = *in.functions;
    std::vector<std::pair<uint64_t, size_t>> ranked;
    for (size_t f = 0; f < functions.size(); ++f) {
        uint64_t sum = 0;
        for (const ReportProcess &p : in.processes) sum += p.figures->per_function[f].instructions;
        if (sum) ranked.push_back({sum, f});
    }
    std::sort(ranked.begin(), ranked.end(), [](const auto &x, const auto &y) {
        return x.first != y.first ? x.first > y.first : x.second < y.second;
    });
    for (size_t i = 0; i < ranked.size() && i < 8; ++i)
        fprintf(out, "zavi-sim: %14" PRIu64 "  %-8s  %s\n", ranked[i].first,
                kCategoryNames[functions[ranked[i].second].category], functions[ranked[i].second].name.c_str());
    if (in.cache) CacheSummary(out, in);
}

std::string CsvQuoted(const std::string &text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string CsvField(const std::string &text) {
    return text.find_first_of(",\"\r\n") == std::string::npos ? text : CsvQuoted(text);
}

void PrintCsv(FILE *out, const ReportInput &in) {
    // With a cache, every row gains the cache's columns, filled in the
    // process and phase rows.
    const char *blank = in.cache ? ",,,,,,," : "";
    fprintf(out, "process,kind,name,category,instructions,loads,stores,calls,memfences,yields,time_us%s\n",
            in.cache ? ",references,misses,cold,coherence,capacity,transfers,remote" : "");
    CacheCounts cache_all{};
    Counts all;
    uint64_t latest = 0;
    const std::vector<Function> &functions = *in.functions;
    for (const ReportProcess &p : in.processes) {
        const ProcessFigures &f = *p.figures;
        const Counts &c = f.counts;
        fprintf(out, "%d,process,,,%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64,
                p.id, c.Total(), c.loads, c.stores, c.Calls(), c.memfences, c.yields, p.time_us);
        if (in.cache) {
            const CacheCounts t = CacheTotal(f);
            CsvCache(out, t);
            cache_all.Add(t);
        }
        fputc('\n', out);
        for (size_t k = 0; k < f.cache.size(); ++k) {
            if (!f.cache[k].references) continue;
            fprintf(out, "%d,phase,%s,,,,,,,,", p.id, CsvField(in.phases->names[k]).c_str());
            CsvCache(out, f.cache[k]);
            fputc('\n', out);
        }
        for (int k = 0; k < kCategories; ++k)
            fprintf(out, "%d,category,%s,%s,%" PRIu64 ",,,,,,%s\n", p.id, kCategoryNames[k], kCategoryNames[k],
                    c.instructions[k], blank);
        for (size_t fn = 0; fn < functions.size(); ++fn)
            if (f.per_function[fn].instructions)
                fprintf(out, "%d,function,%s,%s,%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",,,,%s\n", p.id,
                        CsvQuoted(functions[fn].name).c_str(), kCategoryNames[functions[fn].category],
                        f.per_function[fn].instructions, f.per_function[fn].loads, f.per_function[fn].stores, blank);
        for (size_t s = 0; s < c.calls.size(); ++s)
            if (c.calls[s])
                fprintf(out, "%d,service,%s,run-time,,,,%" PRIu64 ",,,%s\n", p.id, in.service_names[s], c.calls[s],
                        blank);
        all.Add(c);
        latest = std::max(latest, p.time_us);
    }
    fprintf(out, "all,process,,,%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64,
            all.Total(), all.loads, all.stores, all.Calls(), all.memfences, all.yields, latest);
    if (in.cache) CsvCache(out, cache_all);
    fputc('\n', out);
    for (int k = 0; k < kCategories; ++k)
        fprintf(out, "all,category,%s,%s,%" PRIu64 ",,,,,,%s\n", kCategoryNames[k], kCategoryNames[k],
                all.instructions[k], blank);
}

CsvFile::CsvFile(const std::string &path) : path_(path), partial_(path + ".partial") {
    out_ = fopen(partial_.c_str(), "w");
    if (!out_) throw SimError("--csv: cannot write " + path);
}

CsvFile::~CsvFile() {
    if (out_) {
        fclose(out_);
        remove(partial_.c_str());
    }
}

void CsvFile::Commit() {
    const bool ok = fflush(out_) == 0 && !ferror(out_);
    const bool closed = fclose(out_) == 0;
    out_ = nullptr;
    if (!ok || !closed || rename(partial_.c_str(), path_.c_str()) != 0) {
        remove(partial_.c_str());
        throw SimError("cannot write " + path_);
    }
}
