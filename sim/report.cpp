// What the simulator reports after a run: a table on stderr, every line
// beginning with "zavi-sim:", and on request the same figures as CSV, per
// process and function, with the calls of each service.
#include <inttypes.h>
#include <stdio.h>

#include <algorithm>

#include "sim.h"

namespace {

const char *const kCategoryNames[kCategories] = {"kernels", "run-time", "rest"};

uint64_t Total(const Counts &c) { return c.instructions[kKernels] + c.instructions[kRuntime] + c.instructions[kRest]; }
uint64_t Calls(const Counts &c) {
    uint64_t sum = 0;
    for (uint64_t k : c.calls) sum += k;
    return sum;
}

void Add(Counts &into, const Counts &c) {
    for (int k = 0; k < kCategories; ++k) into.instructions[k] += c.instructions[k];
    into.loads += c.loads;
    into.stores += c.stores;
    into.memfences += c.memfences;
    into.yields += c.yields;
    into.calls.resize(c.calls.size());
    for (size_t s = 0; s < c.calls.size(); ++s) into.calls[s] += c.calls[s];
}

void AddCache(CacheCounts &into, const CacheCounts &c) {
    into.references += c.references;
    into.misses += c.misses;
    into.cold += c.cold;
    into.coherence += c.coherence;
    into.capacity += c.capacity;
    into.transfers += c.transfers;
    into.writebacks += c.writebacks;
    into.remote += c.remote;
}

CacheCounts CacheTotal(const Process &p) {
    CacheCounts sum;
    for (const CacheCounts &c : p.cache) AddCache(sum, c);
    return sum;
}

void CacheRow(const char *who, const CacheCounts &c) {
    const double rate = c.references ? 100.0 * static_cast<double>(c.misses) / static_cast<double>(c.references) : 0.0;
    fprintf(stderr,
            "zavi-sim: %9s %12" PRIu64 " %10" PRIu64 " %10" PRIu64 " %10" PRIu64 " %10" PRIu64 " %8.3f %% %10" PRIu64
            " %10" PRIu64 "\n",
            who, c.references, c.misses, c.cold, c.coherence, c.capacity, rate, c.transfers, c.remote);
}

void CacheReport(void) {
    fprintf(stderr, "zavi-sim: a data cache %s (size:line:ways) per processor, %" PRIu64 " cycles per miss\n",
            options.cache_text.c_str(), options.miss_cycles);
    fprintf(stderr, "zavi-sim:      proc   references     misses       cold  coherence   capacity  miss rate  transfers"
                    "     remote\n");
    CacheCounts all;
    std::vector<CacheCounts> phases(phase_names.size());
    for (const Process &p : processes) {
        const CacheCounts t = CacheTotal(p);
        CacheRow(std::to_string(p.id).c_str(), t);
        AddCache(all, t);
        for (size_t k = 0; k < p.cache.size(); ++k) AddCache(phases[k], p.cache[k]);
    }
    CacheRow("all", all);
    fprintf(stderr, "zavi-sim:     phase   references     misses       cold  coherence   capacity  miss rate  transfers"
                    "     remote\n");
    for (size_t k = 0; k < phases.size(); ++k)
        if (phases[k].references) CacheRow(phase_names[k].c_str(), phases[k]);
}

void CsvCache(FILE *out, const CacheCounts &c) {
    fprintf(out, ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64, c.references,
            c.misses, c.cold, c.coherence, c.capacity, c.transfers, c.remote);
}

void Row(const char *who, const Counts &c, uint64_t us) {
    fprintf(stderr,
            "zavi-sim: %5s %12" PRIu64 " %12" PRIu64 " %12" PRIu64 " %13" PRIu64 " %12" PRIu64 " %12" PRIu64
            " %9" PRIu64 " %9" PRIu64 " %9" PRIu64 " %12" PRIu64 "\n",
            who, c.instructions[kKernels], c.instructions[kRuntime], c.instructions[kRest], Total(c), c.loads,
            c.stores, Calls(c), c.memfences, c.yields, us);
}

}  // namespace

void Report(void) {
    Counts all;
    uint64_t latest = 0;
    fprintf(stderr, "zavi-sim: %zu processes, quantum %" PRIu64 " instructions, %" PRIu64 " MHz\n",
            processes.size(), options.quantum, options.mhz);
    fprintf(stderr, "zavi-sim:  proc      kernels     run-time         rest         total        loads       stores"
                    "  services memfences    yields    time (us)\n");
    for (const Process &p : processes) {
        Row(std::to_string(p.id).c_str(), p.counts, SimulatedMicroseconds(p));
        Add(all, p.counts);
        latest = std::max(latest, SimulatedMicroseconds(p));
    }
    Row("all", all, latest);
    std::string calls;
    for (size_t s = 0; s < all.calls.size(); ++s)
        if (all.calls[s]) calls += std::string(" ") + ServiceName(static_cast<int32_t>(s)) + " " + std::to_string(all.calls[s]);
    fprintf(stderr, "zavi-sim: service calls:%s\n", calls.empty() ? " none" : calls.c_str());
    std::vector<std::pair<uint64_t, size_t>> functions;
    for (size_t f = 0; f < image.functions.size(); ++f) {
        uint64_t sum = 0;
        for (const Process &p : processes) sum += p.per_function[f];
        if (sum) functions.push_back({sum, f});
    }
    std::sort(functions.begin(), functions.end(), [](const auto &x, const auto &y) {
        return x.first != y.first ? x.first > y.first : x.second < y.second;
    });
    for (size_t i = 0; i < functions.size() && i < 8; ++i)
        fprintf(stderr, "zavi-sim: %14" PRIu64 "  %-8s  %s\n", functions[i].first,
                kCategoryNames[image.functions[functions[i].second].category],
                image.functions[functions[i].second].name.c_str());
    if (options.cache) CacheReport();
}

bool WriteCsv(const std::string &path) {
    const std::string partial = path + ".partial";
    FILE *out = fopen(partial.c_str(), "w");
    if (!out) return false;
    // With --cache, every row gains the cache's columns, filled in the
    // process and phase rows.
    const char *blank = options.cache ? ",,,,,,," : "";
    fprintf(out, "process,kind,name,category,instructions,loads,stores,calls,memfences,yields,time_us%s\n",
            options.cache ? ",references,misses,cold,coherence,capacity,transfers,remote" : "");
    CacheCounts cache_all;
    Counts all;
    uint64_t latest = 0;
    for (const Process &p : processes) {
        fprintf(out, "%d,process,,,%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64,
                p.id, Total(p.counts), p.counts.loads, p.counts.stores, Calls(p.counts), p.counts.memfences,
                p.counts.yields, SimulatedMicroseconds(p));
        if (options.cache) {
            const CacheCounts t = CacheTotal(p);
            CsvCache(out, t);
            AddCache(cache_all, t);
        }
        fputc('\n', out);
        for (size_t k = 0; k < p.cache.size(); ++k) {
            if (!p.cache[k].references) continue;
            fprintf(out, "%d,phase,%s,,,,,,,,", p.id, phase_names[k].c_str());
            CsvCache(out, p.cache[k]);
            fputc('\n', out);
        }
        for (int k = 0; k < kCategories; ++k)
            fprintf(out, "%d,category,%s,%s,%" PRIu64 ",,,,,,%s\n", p.id, kCategoryNames[k], kCategoryNames[k],
                    p.counts.instructions[k], blank);
        for (size_t f = 0; f < image.functions.size(); ++f)
            if (p.per_function[f])
                fprintf(out, "%d,function,\"%s\",%s,%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",,,,%s\n", p.id,
                        image.functions[f].name.c_str(), kCategoryNames[image.functions[f].category],
                        p.per_function[f], p.per_function_loads[f], p.per_function_stores[f], blank);
        for (size_t s = 0; s < p.counts.calls.size(); ++s)
            if (p.counts.calls[s])
                fprintf(out, "%d,service,%s,run-time,,,,%" PRIu64 ",,,%s\n", p.id,
                        ServiceName(static_cast<int32_t>(s)), p.counts.calls[s], blank);
        Add(all, p.counts);
        latest = std::max(latest, SimulatedMicroseconds(p));
    }
    fprintf(out, "all,process,,,%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64,
            Total(all), all.loads, all.stores, Calls(all), all.memfences, all.yields, latest);
    if (options.cache) CsvCache(out, cache_all);
    fputc('\n', out);
    for (int k = 0; k < kCategories; ++k)
        fprintf(out, "all,category,%s,%s,%" PRIu64 ",,,,,,%s\n", kCategoryNames[k], kCategoryNames[k],
                all.instructions[k], blank);
    const bool ok = fflush(out) == 0 && !ferror(out);
    if (fclose(out) != 0 || !ok || rename(partial.c_str(), path.c_str()) != 0) {
        remove(partial.c_str());
        return false;
    }
    return true;
}
