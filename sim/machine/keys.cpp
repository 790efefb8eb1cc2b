// zavi-sim: the keys of a machine file and the options of the command line,
// declared, and the documentation's tables made from them.
#include "machine/keys.h"

#include <stdlib.h>

#include <string.h>

#include <array>

#include "machine/options.h"

namespace {

// This is the upper limit of --quantum, --max-instructions and --livelock-cycles. Two values at
// the limit add up to 2^63, which a uint64_t still holds, so the sum of a clock and a bound does
// not wrap around to a small number.
constexpr uint64_t kCycles = uint64_t{1} << 62;  // far past any run, and clocks cannot overflow
// The timeline's counters sample at 100 times the resolution, so the limit gives 10^18 cycles,
// under the 2^62 (about 4.6 * 10^18) of kCycles. Raising it a hundredfold would break that margin.
constexpr uint64_t kMostTraceResolution = 10000000000000000;  // 10^16 cycles
constexpr uint64_t kMostTraceCap = 4000000;
// The setter of --cpus narrows the number to an int32_t, which loses nothing up to this limit.
constexpr uint64_t kMostProcessors = 1024;         // the processors a guest may be told of
constexpr uint64_t kMostMhz = 1000000;

// A choice reaches its setter as the word's position in its list. The order therefore carries
// meaning: bandwidth-sharing tests for 1, which is "fair", and swapping the two words would turn
// the setting round without an error.
constexpr const char *kSharings[] = {"first-come", "fair"};
// The setters cast the word's position straight to PrefetchKind, so the order here and in the L2's
// list has to be that of the enumeration. The L1's list is the beginning of the L2's, which gives
// a word the same number at both levels; a kind for the L1 alone cannot simply be put at its end.
constexpr const char *kL1Prefetchers[] = {"none", "next-line"};
constexpr const char *kL2Prefetchers[] = {"none", "next-line", "stream"};

// In Mechanism's order.
constexpr std::array<MechanismSpec, 7> kMechanisms = {{
    {"core", "the core with time: without it each processor executes one instruction a cycle and waits for every "
             "access"},
    {"dies", "the L3 in dies: without them one L3 is shared by all processors"},
    {"line-contention", "the requests for one line served one after another: without it each is served at once"},
    {"prefetch", "the prefetchers of the private levels"},
    {"bandwidth-sharing", "the bounded windows shared fairly: without it first come, first served"},
    {"set-conflicts", "the cost of more lines of one L1 set than its ways: without it a store leaves its buffer as "
                      "its line comes and misses overlap whatever their sets"},
    {"scattered-pages", "the caches indexed by a scattered frame of each page: without it by the guest's addresses"},
}};
// The enumerators that stand for rows count from 1, so the last one equals the number of rows, 7.
// A row added without its enumerator, or the reverse, stops the build as long as kScatteredPages
// stays the last. Two rows in the wrong order pass unnoticed, and --without would then turn off
// the wrong mechanism.
static_assert(kMechanisms.size() == static_cast<size_t>(Mechanism::kScatteredPages));
// The names alone, as --without's choices.
constexpr std::array<const char *, kMechanisms.size()> kMechanismNames = [] {
    // The names are copied from the rows at compile time, so a name's position is its row's.
    // "line-contention" is at position 2, and the setter of --without adds 1 to get the Mechanism,
    // 3.
    std::array<const char *, kMechanisms.size()> names{};
    for (size_t m = 0; m < names.size(); ++m) names[m] = kMechanisms[m].name;
    return names;
}();

// A level's geometry and cycles given anew (--l1, or its table in a file); what else it has stays: its
// prefetcher, its bandwidth, its dies.
void SetLevel(std::optional<LevelConfig> &level, const KeyValue &v) {
    // A level that is not there yet is made with its defaults first; one that is there keeps its
    // other fields. With an [l3] of bandwidth 50 in the file, --l3 on the command line replaces
    // the size, line, ways and cycles, and the 50 stays.
    if (!level) level.emplace();
    level->geometry = v.level.geometry;
    level->cycles = v.level.cycles;
}

using M = MachineConfig;
using V = KeyValue;

// The keys of a level's geometry and cycles, which its table gives together (and --l1 as
// SIZE:LINE:WAYS:CYCLES): read with the table, they set nothing alone.
constexpr Key Size(const char *table) {
    // The type text is written out because the range made from lo and hi could not tell of the
    // suffixes. With no option of its own, the key is documented under its level's, which
    // OptionCell looks up by the table's name.
    return {.table = table, .name = "size", .type = ValueType::kLevelField, .meaning = "the level's capacity",
            .default_text = "required",
            .type_text = "a string with K, M or G (`\"32K\"`, `\"2M\"`, `\"1G\"`), or an integer of bytes (`32768`); at most 1G"};
}
constexpr Key Line(const char *table) {
    return {.table = table, .name = "line", .type = ValueType::kLevelField, .meaning = "the bytes of a line",
            .default_text = "required", .type_text = "integer, a power of two from 4 to 4096"};
}
// The rule in the meaning is about the number of sets. 32K with lines of 64 bytes and 8 ways gives
// 32768 / 512 = 64 sets, which is allowed; 48K with the same line and ways gives 96, which is not,
// while 48K with 12 ways gives 64 again.
constexpr Key Ways(const char *table) {
    return {.table = table, .name = "ways", .type = ValueType::kLevelField,
            .meaning = "lines per set; `size / (line * ways)` must be a whole power of two", .default_text = "required",
            .type_text = "integer"};
}
// Of the four keys of a level this one has no type text, so TypeText writes its range from lo and
// hi, and the documentation follows kMostCycles when that changes.
constexpr Key Cycles(const char *table) {
    return {.table = table, .name = "cycles", .type = ValueType::kLevelField, .lo = 0, .hi = kMostCycles,
            .meaning = "cycles an access served by this level adds (beyond the instruction's own cycle)",
            .default_text = "required"};
}

// In the usage text's order; what has no usage text stands by the keys it is documented with.
const Key kKeys[] = {
    {.table = "", .name = "description", .type = ValueType::kText,
     .set = [](M &m, const V &v) { m.description = v.text; },
     .meaning = "what the machine is, for a reader and the report", .default_text = "empty"},
    {.option = "--quantum", .type = ValueType::kCount, .lo = 1, .hi = kCycles,
     .run = [](SimOptions &o, const V &v) { o.quantum = v.number; }, .value_name = "N",
     .usage = "cycles a process runs before the next one does: its instructions,\n"
              "and the cycles its memory accesses add (10000; at most 819200\n"
              "with a bounded bandwidth, whose windows reach twice as far)"},
    {.table = "", .name = "mhz", .option = "--mhz", .type = ValueType::kCount, .lo = 1, .hi = kMostMhz,
     .set = [](M &m, const V &v) { m.mhz = v.number; }, .value_name = "N",
     .usage = "the simulated clock: cycles per microsecond (100)",
     .meaning = "the simulated clock, cycles per microsecond", .default_text = "100"},
    {.option = "--max-instructions", .type = ValueType::kCount, .lo = 1, .hi = kCycles,
     .run = [](SimOptions &o, const V &v) { o.max_instructions = v.number; }, .value_name = "N",
     .usage = "stop with an error beyond N instructions in all (no bound)"},
    {.option = "--livelock-cycles", .type = ValueType::kCount, .lo = 1, .hi = kCycles,
     .run = [](SimOptions &o, const V &v) { o.livelock_cycles = v.number; }, .value_name = "N",
     .usage = "stop with an error once every runnable process has run only the\n"
              "run-time's code for N cycles (100000000: a second at 100 MHz)"},
    {.option = "--memory-limit", .type = ValueType::kCount, .lo = 4096, .hi = uint64_t{1} << 31,
     .run = [](SimOptions &o, const V &v) { o.memory_limit = v.number; }, .value_name = "BYTES",
     .usage = "memory the guest may map; more is refused with ENOMEM (1073741824);\n"
              "the host memory of the guest's memory is at most three times it"},
    {.table = "", .name = "processors", .option = "--cpus", .type = ValueType::kCount, .lo = 1, .hi = kMostProcessors,
     .set = [](M &m, const V &v) { m.machine_processors = static_cast<int32_t>(v.number); }, .value_name = "N",
     .usage = "processors the guest is told of (64)", .meaning = "the processors the guest is told of",
     .default_text = "64"},
    // The files and the timeline's settings change no figure: the description leaves them out, so the CSV of
    // a run is the same with and without them.
    {.option = "--csv", .type = ValueType::kPath, .lo = 0, .run = [](SimOptions &o, const V &v) { o.csv = v.text; },
     .value_name = "FILE",
     .usage = "the figures per process, function and service as CSV, after\n"
              "lines \"# KEY: VALUE\" that describe the run (docs/simulator.md);\n"
              "FILE a regular file or nothing: replaced whole at the end",
     .wants = "a file name", .described = false},
    {.option = "--trace", .type = ValueType::kPath, .lo = 1, .run = [](SimOptions &o, const V &v) { o.trace = v.text; },
     .value_name = "FILE",
     .usage = "the run as a timeline in the Trace Event Format (JSON, simulated\n"
              "microseconds): per process its phases, kernel calls, waits and\n"
              "run-time calls, with a cache its misses per interval (docs/simulator.md)",
     .wants = "a file name", .described = false},
    // The counters' interval, 100 N, stays far short of the clocks' bound (2^62): no sample's time overflows.
    {.option = "--trace-resolution", .type = ValueType::kCount, .lo = 1, .hi = kMostTraceResolution,
     .run = [](SimOptions &o, const V &v) { o.trace_resolution = v.number; }, .value_name = "N",
     .usage = "cycles: consecutive calls of one kernel closer than N are one span,\n"
              "and the counters' interval is 100 N (10000; at most 10^16)",
     .trace_only = true, .described = false},
    // A record costs the host about 350 bytes of memory and 210 of file (lu on host, resolution 1): the cap
    // bounds both.
    {.option = "--trace-cap", .type = ValueType::kCount, .lo = 1, .hi = kMostTraceCap,
     .run = [](SimOptions &o, const V &v) { o.trace_cap = v.number; }, .value_name = "N",
     .usage = "events the trace keeps at most; later ones are counted, not kept\n"
              "(2000000; at most 4000000: some 1.4 GB of host memory, 850 MB of file)",
     .trace_only = true, .described = false},
    {.option = "--trace-calls", .run = [](SimOptions &o, const V &) { o.trace_calls = true; },
     .usage = "a line on stderr per service and Linux call the guest makes:\n"
              "process, name, arguments, result (\"= ?\": none yet, or none)"},
    {.option = "--machine", .type = ValueType::kPath, .lo = 1,
     .run = [](SimOptions &o, const V &v) { o.machine_name = v.text; }, .value_name = "FILE",
     .usage = "a machine file (docs/machine-files.md), or NAME for a shipped one\n"
              "(ideal, l1-only, smp-bus, ...); the options below override its values",
     .heading = "The memory system (no cache unless asked for; sizes with K, M or G):",
     .wants = "a machine file or the name of a shipped one"},
    // The levels' tables, each with the keys of its geometry and cycles.
    {.table = "l1", .option = "--l1", .type = ValueType::kLevel, .set = [](M &m, const V &v) { SetLevel(m.memory.l1, v); },
     .value_name = "SIZE:LINE:WAYS:CYCLES",
     .usage = "a data cache per processor and the cycles a hit in it adds,\ne.g. 32K:64:8:0"},
    Size("l1"), Line("l1"), Ways("l1"), Cycles("l1"),
    {.table = "l2", .option = "--l2", .type = ValueType::kLevel, .set = [](M &m, const V &v) { SetLevel(m.memory.l2, v); },
     .value_name = "SIZE:LINE:WAYS:CYCLES", .usage = "a second private level, inclusive of the L1 (same line)"},
    Size("l2"), Line("l2"), Ways("l2"), Cycles("l2"),
    {.table = "l3", .option = "--l3", .type = ValueType::kLevel, .set = [](M &m, const V &v) { SetLevel(m.memory.l3, v); },
     .value_name = "SIZE:LINE:WAYS:CYCLES", .usage = "a level shared by all processors (same line)"},
    Size("l3"), Line("l3"), Ways("l3"), Cycles("l3"),
    {.option = "--cache", .type = ValueType::kGeometry, .set = [](M &m, const V &v) { SetLevel(m.memory.l1, v); },
     .value_name = "SIZE:LINE:WAYS", .usage = "the same as --l1 SIZE:LINE:WAYS:0"},
    {.table = "", .name = "memory-cycles", .option = "--memory-cycles", .type = ValueType::kCount, .lo = 0,
     .hi = kMostCycles, .set = [](M &m, const V &v) { m.memory.memory_cycles = v.number; }, .value_name = "N",
     .usage = "cycles an access served by the memory adds (0); this and the\n"
              "cycles and bandwidths below need a cache",
     .meaning = "cycles an access served by the memory adds to its processor's clock", .default_text = "0",
     .cache_only = true},
    {.option = "--miss-cycles", .alias_of = "--memory-cycles",
     .usage = "the same as --memory-cycles N (its earlier name)"},
    {.table = "", .name = "transfer-cycles", .option = "--transfer-cycles", .type = ValueType::kCount, .lo = 0,
     .hi = kMostCycles, .set = [](M &m, const V &v) { m.memory.transfer_cycles = v.number; }, .value_name = "N",
     .usage = "cycles a line taken from another processor's cache adds\n(as many as --memory-cycles)",
     .meaning = "cycles a line taken from another processor's cache adds", .default_text = "`memory-cycles`",
     .cache_only = true},
    {.table = "", .name = "upgrade-cycles", .option = "--upgrade-cycles", .type = ValueType::kCount, .lo = 0,
     .hi = kMostCycles, .set = [](M &m, const V &v) { m.memory.upgrade_cycles = v.number; }, .value_name = "N",
     .usage = "cycles a store to a line others share adds (0)",
     .meaning = "cycles a store to a line others share adds (their copies are invalidated)", .default_text = "0",
     .cache_only = true},
    {.table = "l3", .name = "bandwidth", .option = "--l3-bandwidth", .type = ValueType::kCount, .lo = 0,
     .hi = kMostBandwidth, .set = [](M &m, const V &v) { m.memory.l3->bandwidth = v.number; }, .value_name = "N",
     .usage = "lines the L3 serves per 100 cycles (0: no bound)", .wants = "an L3 (--l3, or [l3] in a machine file)",
     .meaning = "lines the L3 serves per 100 cycles (with dies, each die's L3); 0: no bound", .default_text = "0"},
    {.table = "l3", .name = "dies", .type = ValueType::kDies, .set = [](M &m, const V &v) { m.memory.l3->dies = v.dies; },
     .meaning = "the processors of each die, which share that die's L3 (each of `size`); see [Dies](#dies)",
     .default_text = "none", .type_text = "an array of arrays of processor numbers, 0 to 63",
     .mechanism = Mechanism::kDies},
    {.table = "", .name = "memory-bandwidth", .option = "--memory-bandwidth", .type = ValueType::kCount, .lo = 0,
     .hi = kMostBandwidth, .set = [](M &m, const V &v) { m.memory.memory_bandwidth = v.number; }, .value_name = "N",
     .usage = "lines the memory serves per 100 cycles (0: no bound)",
     .meaning = "lines the memory serves per 100 cycles; 0: no bound", .default_text = "0", .cache_only = true},
    {.table = "", .name = "bandwidth-sharing", .option = "--bandwidth-sharing", .type = ValueType::kChoice,
     .choices = kSharings, .set = [](M &m, const V &v) { m.memory.fair_bandwidth = v.number == 1; },
     .usage = "how the L3's and the memory's windows are shared\n"
              "among processes simulated out of time order (first-come)",
     .meaning = "how the windows of a bounded L3 and memory are shared among processes simulated out of time "
                "order (below)",
     .default_text = "`\"first-come\"`", .mechanism = Mechanism::kBandwidthSharing, .off = "first-come",
     .cache_only = true},
    {.table = "l1", .name = "prefetch", .option = "--l1-prefetch", .type = ValueType::kChoice,
     .choices = kL1Prefetchers,
     .set = [](M &m, const V &v) { m.memory.l1->prefetch.kind = static_cast<PrefetchKind>(v.number); }, .usage = "",
     .wants = "an L1 (--l1 or --cache, or [l1] in a machine file)", .meaning = "the level's prefetcher (below)",
     .default_text = "`\"none\"`", .mechanism = Mechanism::kPrefetch, .off = "none"},
    {.table = "l2", .name = "prefetch", .option = "--l2-prefetch", .type = ValueType::kChoice,
     .choices = kL2Prefetchers,
     .set = [](M &m, const V &v) { m.memory.l2->prefetch.kind = static_cast<PrefetchKind>(v.number); },
     .usage = "the level's\nprefetcher (none; the degree and distance are a machine file's)",
     .wants = "an L2 (--l2, or [l2] in a machine file)", .meaning = "the level's prefetcher (below)",
     .default_text = "`\"none\"`", .mechanism = Mechanism::kPrefetch, .off = "none"},
    {.table = "l1", .name = "prefetch-degree", .type = ValueType::kCount, .lo = 1, .hi = PrefetchConfig::kMostDegree,
     .set = [](M &m, const V &v) { m.memory.l1->prefetch.degree = v.number; },
     .meaning = "lines a prefetcher issues at one trigger at most", .default_text = "1"},
    {.table = "l2", .name = "prefetch-degree", .type = ValueType::kCount, .lo = 1, .hi = PrefetchConfig::kMostDegree,
     .set = [](M &m, const V &v) { m.memory.l2->prefetch.degree = v.number; },
     .meaning = "lines a prefetcher issues at one trigger at most", .default_text = "1"},
    {.table = "l2", .name = "prefetch-distance", .type = ValueType::kCount, .lo = 1,
     .hi = PrefetchConfig::kMostDistance, .set = [](M &m, const V &v) { m.memory.l2->prefetch.distance = v.number; },
     .meaning = "lines a stream prefetcher runs ahead of its latest trigger", .default_text = "8"},
    {.table = "", .name = "cross-die-cycles", .option = "--cross-die-cycles", .type = ValueType::kCount, .lo = 0,
     .hi = kMostCycles,
     .set = [](M &m, const V &v) { m.memory.cross_die_cycles = v.removed ? std::nullopt : std::optional(v.number); },
     .value_name = "N",
     .usage = "cycles a line or an upgrade from another die adds (needs the\n"
              "machine file's dies; as many as --transfer-cycles)",
     .meaning = "cycles a miss served by another die, or an upgrade that invalidates a copy on another die, adds "
                "(needs `dies` in `[l3]`; see [Dies](#dies))",
     .default_text = "`transfer-cycles`", .mechanism = Mechanism::kDies},
    {.table = "", .name = "line-contention", .option = "--line-contention", .type = ValueType::kSwitch,
     .set = [](M &m, const V &v) { m.memory.line_contention = v.number == 1; },
     .usage = "requests for one line served one after another (off)",
     .meaning = "requests for one line are served one after another (needs `[l1]`; see "
                "[Contended lines](#contended-lines))",
     .default_text = "`false`", .mechanism = Mechanism::kLineContention, .off = "off", .cache_only = true},
    {.table = "", .name = "scattered-pages", .option = "--scattered-pages", .type = ValueType::kSwitch,
     .set = [](M &m, const V &v) { m.memory.scattered_pages = v.number == 1; },
     .usage = "the caches see each 4 KiB page at a frame of a fixed scattered placement (off)",
     .meaning = "the caches see each 4 KiB page of the guest at a frame of a fixed scattered placement, as a host's "
                "kernel places pages (needs `[l1]`; see [Scattered pages](#scattered-pages))",
     .default_text = "`false`", .mechanism = Mechanism::kScatteredPages, .off = "off", .cache_only = true},
    {.option = "--without", .type = ValueType::kChoice, .choices = kMechanismNames,
     .run = [](SimOptions &o, const V &v) { o.without |= Bit(static_cast<Mechanism>(v.number + 1)); },
     .value_name = "MECHANISM",
     .usage = "the machine with one of its mechanisms turned off, whatever turns\n"
              "it on (docs/machine-files.md says what each turns off); repeatable"},
    {.option = "--no-fast-forward", .run = [](SimOptions &o, const V &) { o.fast_forward = false; },
     .usage = "run every iteration of a spin on the engine (the figures are the same\n"
              "either way: a loop that only reads words nobody else can change\n"
              "before its quantum ends is advanced at once by default)"},
    {.option = "--bare", .run = [](SimOptions &o, const V &) { o.bare = true; },
     .usage = "services only: no counts, no quantum, no cache (the engine's ceiling)"},
    {.option = "-h", .alias_of = "--help", .usage = ""},
    {.option = "--help", .run = [](SimOptions &o, const V &) { o.help = true; }, .usage = "this text"},
    // The core's table and its keys.
    {.table = "core", .type = ValueType::kTable,
     .set = [](M &m, const V &v) { v.removed ? m.core.reset() : void(m.core.emplace()); },
     .mechanism = Mechanism::kCore},
    {.table = "core", .name = "width", .type = ValueType::kCount, .lo = 1, .hi = CoreConfig::kMostWidth,
     .set = [](M &m, const V &v) { m.core->width = v.number; },
     .meaning = "instructions other than loads and stores issued per cycle; a block takes at least one cycle",
     .default_text = "1"},
    {.table = "core", .name = "block-cycles", .type = ValueType::kMillicycles, .lo = 0,
     .hi = CoreConfig::kMostUnitCycles, .set = [](M &m, const V &v) { m.core->block_millicycles = v.number; },
     .meaning = "the least cycles a block takes; above 0, every block's cycles are counted in thousandths and carried "
                "from one block to the next instead of each rounded up to a whole cycle, at least one",
     .default_text = "0"},
    {.table = "core", .name = "fp-add-cycles", .type = ValueType::kMillicycles, .lo = 0,
     .hi = CoreConfig::kMostUnitCycles, .set = [](M &m, const V &v) { m.core->fp_add_millicycles = v.number; },
     .meaning = "cycles each floating-point add or subtract takes of its units (the reciprocal of their throughput: "
                "0.5 for two a cycle); 0: only the width bounds them",
     .default_text = "0"},
    {.table = "core", .name = "fp-multiply-cycles", .type = ValueType::kMillicycles, .lo = 0,
     .hi = CoreConfig::kMostUnitCycles, .set = [](M &m, const V &v) { m.core->fp_multiply_millicycles = v.number; },
     .meaning = "the same for multiplies (and the fused multiply-adds of COP1X)", .default_text = "0"},
    {.table = "core", .name = "fp-divide-cycles", .type = ValueType::kMillicycles, .lo = 0,
     .hi = CoreConfig::kMostUnitCycles, .set = [](M &m, const V &v) { m.core->fp_divide_millicycles = v.number; },
     .meaning = "the same for divides, square roots and reciprocals", .default_text = "0"},
    {.table = "core", .name = "window", .type = ValueType::kCount, .lo = 0, .hi = CoreConfig::kMostWindow,
     .set = [](M &m, const V &v) { m.core->window = v.number; },
     .meaning = "instructions that issue past a missing load before the core waits for it (the reorder buffer)",
     .default_text = "0"},
    {.table = "core", .name = "outstanding-misses", .type = ValueType::kCount, .lo = 1, .hi = CoreConfig::kMostMisses,
     .set = [](M &m, const V &v) { m.core->outstanding_misses = v.number; },
     .meaning = "loads missing at once; a load that would miss beyond them waits for the first to end",
     .default_text = "1"},
    {.table = "core", .name = "store-buffer", .type = ValueType::kCount, .lo = 0, .hi = CoreConfig::kMostStores,
     .set = [](M &m, const V &v) { m.core->store_buffer = v.number; },
     .meaning = "stores in flight, which leave it in order; a store stalls the core only when it is full; 0: each "
                "store waits for itself",
     .default_text = "0"},
    {.table = "core", .name = "refetch-stores", .type = ValueType::kSwitch,
     .set = [](M &m, const V &v) { m.core->refetch_stores = v.number == 1; },
     .meaning = "a store leaves the buffer only once every load before it has its data, and one whose line left "
                "the L1 since it issued fetches it again then, the stores behind it waiting (with a store buffer)",
     .default_text = "`false`", .mechanism = Mechanism::kSetConflicts, .off = "off"},
    {.table = "core", .name = "set-misses", .type = ValueType::kCount, .lo = 0, .hi = CoreConfig::kMostMisses,
     .set = [](M &m, const V &v) { m.core->set_misses = v.number; },
     .meaning = "misses in flight into one set of the L1; one more waits for the first of them to end; 0: no "
                "bound of its own",
     .default_text = "0", .mechanism = Mechanism::kSetConflicts, .off = "0"},
    {.table = "core", .name = "set-misses-dirty", .type = ValueType::kSwitch,
     .set = [](M &m, const V &v) { m.core->set_dirty_only = v.number == 1; },
     .meaning = "with set-misses: only the misses that push a dirty line out of the L1 are bounded so, each holding "
                "its set after its line is there for the victim's write-back (the next level's cycles)",
     .default_text = "`false`"},
};

// One text, built piece by piece (GCC 12 warns falsely on chains of string additions at -O3).
std::string Join(std::initializer_list<std::string_view> pieces) {
    // The pieces are views, not copies. Strings made inside the braces of a call live until that
    // call's full expression ends, so they may be passed directly. A null pointer may not be a
    // piece, which is why texts that can be absent go through Cell first.
    std::string text;
    for (const std::string_view piece : pieces) text.append(piece);
    return text;
}

// Nothing within the word is escaped, so it suits the plain words of the choices, not text that
// may hold a quote or a backslash.
std::string Quoted(const char *word) { return std::string("\"") + word + "\""; }

// "a, b or c", each word made by `word`.
template <typename Words, typename Word>
std::string Listed(const Words &words, const char *last, Word word) {
    std::string text;
    // The separator goes before a word: none before the first, `last` before the final one and a
    // comma before those between. With " or ", three words come out as "a, b or c" and two as "a
    // or b". The test for the first word comes before that for the final one, so a single word
    // gets no separator.
    for (size_t k = 0; k < std::size(words); ++k)
        text.append(k == 0 ? "" : k + 1 == std::size(words) ? last : ", ").append(word(words[k]));
    return text;
}

std::string Code(const std::string &text) { return "`" + text + "`"; }

// The documentation's type and range of a key.
std::string TypeText(const Key &k) {
    // A text written by hand wins over one made from the type. The dies and most of a level's
    // fields need it, as their form is more than a range.
    if (k.type_text) return k.type_text;
    // The bounds are printed as they stand, without scaling, for kMillicycles too, although the
    // setters of those keys put the number into fields that count thousandths.
    const std::string range = std::to_string(k.lo) + " to " + std::to_string(k.hi);
    switch (k.type) {
        case ValueType::kText: return "string, one line";
        case ValueType::kCount:
        case ValueType::kLevelField: return "integer, " + range;
        case ValueType::kMillicycles: return "number, " + range + ", to a thousandth";
        // For the L1's prefetcher this gives `"none"` or `"next-line"`, with the quotes a machine
        // file needs inside the code marks.
        case ValueType::kChoice: return Listed(k.choices, " or ", [](const char *w) { return Code(Quoted(w)); });
        case ValueType::kSwitch: return "boolean";
        // The named keys of the table do not come here: their types are handled above or they
        // bring a type text. A new type used by a named key needs a case, or its cell in the
        // documentation stays empty without an error.
        default: return "";
    }
}

// The value of a key as a machine file writes it.
std::string TomlValue(const Key &k, const char *word) {
    // The table of keys writes a switch's value as the command line does, on or off, where a
    // machine file has true or false. A choice gets its quotes, and a number passes unchanged: the
    // off word of set-misses stays 0.
    if (k.type == ValueType::kSwitch) return strcmp(word, "on") == 0 ? "true" : "false";
    return k.type == ValueType::kChoice ? Quoted(word) : word;
}

// A field a key leaves out may be null, and neither a string nor a view can be made from a null
// pointer.
std::string Cell(const char *text) { return text ? text : ""; }

// The other names of an option.
std::vector<const Key *> AliasesOf(const Key &key) {
    // An alias names its target by the option's text, so the whole table is searched and the texts
    // are compared, not the pointers. The results point into kKeys, stay valid for the whole run
    // and stand in the table's order. A key without an option has no aliases; --help has one, -h.
    std::vector<const Key *> aliases;
    for (const Key &k : kKeys)
        if (k.alias_of && key.option && !strcmp(k.alias_of, key.option)) aliases.push_back(&k);
    return aliases;
}

// The options that give a key: its own, or for a level's geometry and cycles, the level's.
std::string OptionCell(std::string_view table, const Key &k) {
    if (k.option) {
        std::string cell = Code(k.option);
        const std::vector<const Key *> aliases = AliasesOf(k);
        // The first alias opens the bracket and later ones follow a comma; the bracket is closed
        // below only if there was an alias. The memory's cycles thus read `--memory-cycles`
        // (`--miss-cycles`), and an option without aliases stands alone.
        for (size_t a = 0; a < aliases.size(); ++a) cell.append(a ? ", " : " (").append(Code(aliases[a]->option));
        return aliases.empty() ? cell : cell.append(")");
    }
    if (k.type != ValueType::kLevelField) return "";
    // A level's own row has its table's name and an empty key name, so this finds --l1 for the
    // size in l1. The option --cache sets the same level but belongs to no table, so it is not
    // found here and the cell does not mention it.
    const Key *level = FindKey(table, "");
    return level && level->option ? Code(level->option) : "";
}

}  // namespace

std::span<const MechanismSpec> Mechanisms() { return kMechanisms; }
std::span<const char *const> MechanismNames() { return kMechanismNames; }
std::span<const Key> Keys() { return kKeys; }
// The index is the distance from the start of the table, so the argument has to be a reference to
// an element of kKeys, as Keys, FindKey and FindOption hand out. A copy of a key would give a
// meaningless number.
size_t Index(const Key &key) { return static_cast<size_t>(&key - kKeys); }

std::string Key::Name() const {
    // A null table and an empty one differ: null marks a key that exists as an option alone, and
    // its name is the option; empty is the top level of a machine file, whose keys have no prefix.
    // So --quantum stays "--quantum", mhz is "mhz", the width in core is "core.width", and the row
    // of the table itself is "core".
    if (!table) return option;
    if (!*table) return name;
    return *name ? std::string(table) + "." + name : std::string(table);
}

std::string Key::Head() const {
    // An alias has no type or value name of its own, so these come from its target while the
    // option printed stays the alias's: --miss-cycles is shown as "--miss-cycles N". The key must
    // have an option, since the string below is made from it.
    const Key &key = Resolved(*this);
    std::string head = option;
    if (key.type == ValueType::kNone) return head;
    // The value's name is tried before the choices. --without has both and is shown as "--without
    // MECHANISM" instead of with its seven words in a row.
    if (*key.value_name) return head + " " + key.value_name;
    if (key.type == ValueType::kSwitch) return head + " on|off";
    // What is left are choices without a value name, whose words are listed in place of it:
    // "--bandwidth-sharing first-come|fair".
    std::string words;
    for (const char *choice : key.choices) words.append(words.empty() ? "" : "|").append(choice);
    return head + " " + words;
}

// The same form as in OptionCell but without code marks, for plain text: "--memory-cycles
// (--miss-cycles)". The key must have an option. Called on an alias, it gives the alias alone,
// since aliases are looked up by their target.
std::string Key::OptionNames() const {
    std::string names = option;
    const std::vector<const Key *> aliases = AliasesOf(*this);
    for (size_t a = 0; a < aliases.size(); ++a) names.append(a ? ", " : " (").append(aliases[a]->option);
    return aliases.empty() ? names : names.append(")");
}

// The value to hand to this key's setter so that its mechanism is off. It has a meaning for the
// keys that name a mechanism; with it --without and the documentation's table rest on the same
// `off` word.
KeyValue Key::Off() const {
    KeyValue v;
    // No off word means that the key is to be as if it were not in the file. The setters of
    // cross-die-cycles and of the core's table look at this flag and empty their optional; that of
    // the dies stores the dies of the fresh value.
    v.removed = off == nullptr;
    // A switch's setter tests for 1, so the word "off" has to give 0, and "on" would give 1 for a
    // mechanism that is off when its switch is on.
    if (type == ValueType::kSwitch) v.number = off && !strcmp(off, "on");
    if (type == ValueType::kCount && off) v.number = strtoull(off, nullptr, 10);
    // A choice is turned into its position, the number its setter expects: "first-come" gives 0,
    // and fair_bandwidth becomes false. The test of `off` comes first in the condition because
    // strcmp may not get a null pointer. Keys without choices skip the loop.
    for (size_t k = 0; off && k < choices.size(); ++k)
        if (!strcmp(choices[k], off)) v.number = k;
    return v;
}

// The whole text has to match, so "--l1" does not find --l1-prefetch. An alias is returned as its
// own row, which has no setter; pass the result through Resolved before using its type or its
// setter. An unknown option gives null.
const Key *FindOption(std::string_view option) {
    for (const Key &k : kKeys)
        if (k.option && option == k.option) return &k;
    return nullptr;
}

// An empty table asks for the top level of a machine file, and an empty name for a table's own
// row: ("core", "") finds the row that makes the core, ("core", "width") the key in it. Rows that
// are options alone have a null table, which must be ruled out before the comparison. An unknown
// key gives null.
const Key *FindKey(std::string_view table, std::string_view name) {
    for (const Key &k : kKeys)
        if (k.table && table == k.table && name == k.name) return &k;
    return nullptr;
}

// The target is used without a test, so alias_of must be the exact text of an option in kKeys. One
// step is taken: an alias of an alias would end at the second alias, so name the real option.
const Key &Resolved(const Key &key) { return key.alias_of ? *FindOption(key.alias_of) : key; }

// Setters such as those of l3.bandwidth, l1.prefetch and core.width reach into their optional
// without a test, so the table has to be there before they run; this tells whether it is.
bool HasTable(const MachineConfig &machine, std::string_view table) {
    if (table == "l1") return machine.memory.l1.has_value();
    if (table == "l2") return machine.memory.l2.has_value();
    if (table == "l3") return machine.memory.l3.has_value();
    if (table == "core") return machine.core.has_value();
    // The top level needs no table and is there in any machine. A name that is not known gets the
    // same answer, so this does not check that a table's name is valid; FindKey does that.
    return true;
}

std::string KeysMarkdown(std::initializer_list<std::string_view> tables) {
    const auto listed = [&tables](const Key &k) {
        bool in = false;
        // The row of a table itself has an empty name and is left out, as are the keys that
        // in_file turns down. The comparison with the table stands last, so it is not made for
        // those.
        for (const std::string_view table : tables) in |= k.in_file() && *k.name && table == k.table;
        return in;
    };
    bool options = false;
    // The option column appears if at least one listed key can be given on the command line. None
    // of the core's keys can, so the core's table has no such column. The test of listed comes
    // first because OptionCell takes the table as a view, which may not be made from null.
    for (const Key &k : kKeys) options |= listed(k) && !OptionCell(k.table, k).empty();
    const bool several = tables.size() > 1;
    // One line per key; keys of several tables alike in all but their options are one line, in the first's place.
    struct Line {
        // A line's cells: the key, the tables it is in, its type, default and meaning as one
        // finished piece, and the options that give it. Only `in` and `options` grow when another
        // table's key joins the line.
        std::string key, in, rest, options;
    };
    std::vector<Line> lines;
    for (const Key &k : kKeys) {
        if (!listed(k)) continue;
        // This text is also what decides whether two keys share a line, so any difference in type,
        // default or meaning parts them. The prefetch-degree of l1 and l2 is alike and becomes one
        // line; their prefetch keys have different choices and stay two lines of the same name.
        const std::string rest = Join({" ", TypeText(k), " | ", Cell(k.default_text), " | ", Cell(k.meaning), " |"});
        const std::string in = Code(Join({"[", k.table, "]"})), option = OptionCell(k.table, k);
        // This points into the vector, which may move when a line is added. It is therefore
        // searched anew for each key, and the branch that adds a line does not use it afterwards.
        Line *same = nullptr;
        for (Line &line : lines)
            if (!same && line.key == k.name && line.rest == rest) same = &line;
        if (!same) {
            lines.push_back({k.name, in, rest, option});
            continue;
        }
        same->in.append(", ").append(in);
        // A key without an option adds nothing, and the comma depends on what is there already, so
        // no stray comma appears. For the size in l1, l2 and l3 the cell becomes `--l1`, `--l2`,
        // `--l3`.
        if (!option.empty()) same->options.append(same->options.empty() ? "" : ", ").append(option);
    }
    // The heading and the rule below it need the same number of cells, and so do the lines further
    // down; the conditions on `several` and `options` have to stay the same in all three. The part
    // that does not change is the key and the three cells of `rest`.
    std::string text = Join({"| key |", several ? " in |" : "", " type and range | default | meaning |",
                             options ? " option |" : "", "\n|---|", several ? "---|" : "", "---|---|---|",
                             options ? "---|" : "", "\n"});
    for (const Line &line : lines) {
        text.append(Join({"| ", Code(line.key), " |", several ? Join({" ", line.in, " |"}) : "", line.rest}));
        // A line without an option still gets its empty cell here, or it would be one cell short
        // of the heading.
        if (options) text.append(line.options.empty() ? " |" : Join({" ", line.options, " |"}));
        text.append("\n");
    }
    return text;
}

std::string MechanismsMarkdown() {
    std::string text = "| name | the mechanism | off: as if the machine file had |\n|---|---|---|\n";
    for (size_t m = 0; m < kMechanisms.size(); ++m) {
        std::string off;
        for (const Key &k : kKeys) {
            // Mechanisms count from 1 and rows from 0, hence the m + 1. One mechanism may have
            // several keys, and they are joined in the table's order: set-conflicts has
            // refetch-stores and set-misses.
            if (static_cast<size_t>(k.mechanism) != m + 1) continue;
            // The place is told for a key inside a table. A key of the top level has none, and for
            // a table's own row the name below is already the table, as in `[core]`. The table is
            // read without a test, so a key that names a mechanism must not be an option alone.
            const std::string where = *k.table && *k.name ? " in `[" + std::string(k.table) + "]`" : "";
            const std::string name = *k.name ? Code(k.name) : Code(std::string("[") + k.table + "]");
            // A key with an off word is shown as the line a file would have, one without it as
            // removed. The set-conflicts row reads `refetch-stores = false` in `[core]`,
            // `set-misses = 0` in `[core]`; the dies row reads `dies` in `[l3]` removed,
            // `cross-die-cycles` removed.
            off.append(off.empty() ? "" : ", ")
                .append(k.off ? Code(std::string(k.name) + " = " + TomlValue(k, k.off)) + where : name + where + " removed");
        }
        text.append("| `").append(kMechanisms[m].name).append("` | ").append(kMechanisms[m].meaning).append(" | ");
        text.append(off).append(" |\n");
    }
    return text;
}
