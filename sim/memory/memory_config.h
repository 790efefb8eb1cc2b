// zavi-sim: what a simulated machine's memory system is made of, as the
// command line and the machine files give it: up to three cache levels (a
// private L1, a private L2, an L3 shared by all processors), the memory, and
// the cycles and bandwidths of each; optionally the L3 in dies (each die's
// processors share their own L3) and the lines served one request at a
// time. Plain values, with the checks of one level and of the whole memory
// system that both sources share.
#ifndef SIM_MEMORY_CONFIG_H
#define SIM_MEMORY_CONFIG_H

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "memory/most_processors.h"

// The bounds of every cycle count and every bandwidth, on the command line and in a machine file alike.
constexpr uint64_t kMostCycles = 1000000;
constexpr uint64_t kMostBandwidth = 1000000;

struct CacheGeometry {
    uint64_t size = 0, line = 0, ways = 0;  // bytes, bytes, lines per set
    // "SIZE:LINE:WAYS", sizes with K, M or G; throws SimError ("OPTION: ...") for a cache that cannot be built.
    static CacheGeometry Parse(const std::string &text, const std::string &option = "--cache");
    // Throws SimError ("OPTION: ...") for a cache that cannot be built: each field's range first, then their
    // products.
    static void Check(uint64_t size, uint64_t line, uint64_t ways, const std::string &option = "--cache");

    // What Check refuses, without a prefix: `field` is the one at fault ("size", "line" or "ways"), or empty
    // when only their product is wrong. A machine file names its own key with it.
    struct Fault {
        std::string field, what;
    };
    static std::optional<Fault> Find(uint64_t size, uint64_t line, uint64_t ways);
    // A decimal number of bytes with K, M or G (`where` starts the message, `field` names it, e.g. "size").
    static uint64_t Size(const std::string &text, const std::string &where, const std::string &field);

    std::string text;  // as given, for the report

    bool operator==(const CacheGeometry &) const = default;
};

// A private level's prefetcher (sim/memory/prefetcher.h): which kind, how many lines it issues at one trigger
// (`degree`) and, for a stream, how far ahead of the demand it runs (`distance`, in lines).
enum class PrefetchKind : uint8_t { kNone, kNextLine, kStream };
struct PrefetchConfig {
    PrefetchKind kind = PrefetchKind::kNone;
    uint64_t degree = 1, distance = 8;
    static constexpr uint64_t kMostDegree = 64, kMostDistance = 64;  // at most a 4 KiB page of 64-byte lines

    bool on() const { return kind != PrefetchKind::kNone; }
    // "none", "next-line", "stream": the machine file's names.
    static const char *Name(PrefetchKind kind);

    bool operator==(const PrefetchConfig &) const = default;
};

// One cache level: its geometry and the cycles an access served by it adds
// to its processor's clock (beyond the instruction's own cycle).
struct LevelConfig {
    CacheGeometry geometry;
    uint64_t cycles = 0;
    uint64_t bandwidth = 0;  // the shared L3 only: lines it serves per 100 cycles (each die's), 0 for no bound
    // The shared L3 only: the processors of each die, which share that die's L3 of `geometry`; empty: one L3
    // shared by all.
    std::vector<std::vector<uint32_t>> dies;
    PrefetchConfig prefetch;  // the private levels only

    // "SIZE:LINE:WAYS:CYCLES" (--l1, --l2, --l3), CYCLES 0 to kMostCycles; throws SimError ("OPTION: ...").
    static LevelConfig Parse(const std::string &text, const std::string &option);

    bool operator==(const LevelConfig &) const = default;
};

struct MemoryConfig {
    std::optional<LevelConfig> l1, l2, l3;      // no L1: no cache at all (then no L2 or L3 either)
    uint64_t memory_cycles = 0;                 // an access served by the memory
    std::optional<uint64_t> transfer_cycles;    // a line taken from another processor's cache; unset: memory_cycles
    uint64_t upgrade_cycles = 0;                // a store to a shared line: the others' copies invalidated
    uint64_t memory_bandwidth = 0;              // lines the memory serves per 100 cycles, 0 for no bound
    std::optional<uint64_t> cross_die_cycles;   // a line or an upgrade across dies; unset: transfer()
    bool line_contention = false;               // requests for one line served one after another
    // The caches see each 4 KiB page of the guest at a frame of a fixed scattered placement (a bijection of page
    // numbers, as a host's kernel places pages), so that sets indexed above the page offset (an L2's, an L3's)
    // hold the pages of a strided walk spread over them; off: the guest's addresses are the frames'.
    bool scattered_pages = false;
    std::string name;                           // the machine file's name, for the report; empty without one
    // How a bounded L3's and memory's windows are shared (sim/memory/bandwidth.h): first come, first served in the
    // order the processes are simulated, or a fair share of each window among the processes of its time.
    bool fair_bandwidth = false;

    bool cached() const { return l1.has_value(); }
    uint64_t transfer() const { return transfer_cycles ? *transfer_cycles : memory_cycles; }
    uint64_t cross_die() const { return cross_die_cycles ? *cross_die_cycles : transfer(); }
    bool has_dies() const { return l3 && !l3->dies.empty(); }

    // Throws SimError for levels that do not make one machine: an L2 or L3 without an L1, levels of different
    // line sizes, an L2 smaller than its L1 (it is inclusive of it), a die map that DieMapFault refuses,
    // cross-die cycles without dies.
    void Check() const;

    bool operator==(const MemoryConfig &) const = default;  // every value, a key's new field with them
};

// The bounds of a die map: the memory model's processors, and dies (a bit each in a directory entry).
constexpr uint32_t kMostDieProcessors = kMostProcessors;
constexpr size_t kMostDies = 32;

// What is wrong with a die map, or nothing: no die, more than kMostDies, an empty die, a processor out of
// range, on two dies or on none. The map must name the processors 0 to N - 1 once each, N being `processors`
// where it is given (the machine's), else the largest named plus one; N at most kMostDieProcessors.
std::optional<std::string> DieMapFault(const std::vector<std::vector<uint32_t>> &dies,
                                       std::optional<uint64_t> processors = std::nullopt);

#endif
