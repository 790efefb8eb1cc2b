// zavi-sim: the command line, each option with its range, and the machine it describes: a machine file's
// values with the options' over them, checked as one machine.
#include "machine/options.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "support/error.h"
#include "machine/machine_file.h"

namespace {

struct Range {
    uint64_t lo, hi;
};

uint64_t Number(const char *option, const char *text, Range range) {
    const std::string bounds = Join({"(", std::to_string(range.lo), " to ", std::to_string(range.hi), ")"});
    if (!text) throw SimError(Join({option, " needs a whole number ", bounds}));
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != 0)
        throw SimError(Join({option, " needs a whole number ", bounds, ", not '", text, "'"}));
    if (errno == ERANGE || value < range.lo || value > range.hi)
        throw SimError(Join({option, ": ", text, " out of range ", bounds}));
    return value;
}

// What the command line sets of the machine, kept apart until the machine file (if any) is read: the options
// override the file's values whatever their order.
struct Given {
    std::string machine;
    std::optional<LevelConfig> l1, l2, l3;
    bool cache = false, l1_option = false;  // --cache, --l1 given: both name the L1
    std::optional<uint64_t> memory_cycles, transfer_cycles, upgrade_cycles, memory_bandwidth, l3_bandwidth;
    std::optional<uint64_t> cross_die_cycles;
    std::optional<bool> line_contention;
    bool cpus = false, mhz = false;
    std::optional<PrefetchKind> l1_prefetch, l2_prefetch;
    std::optional<bool> fair_bandwidth;
};

// One of a few names given to an option: its index.
size_t Choice(const char *option, const char *text, std::initializer_list<const char *> names) {
    std::string list;
    for (const char *name : names) list.append(list.empty() ? "" : ", ").append(name);
    size_t k = 0;
    for (const char *name : names) {
        if (text && !strcmp(text, name)) return k;
        ++k;
    }
    throw SimError(Join({option, " needs one of ", list, text ? Join({", not '", text, "'"}) : ""}));
}

// The file's machine, then every value the command line gave over it.
void Merge(const Given &given, SimOptions &options) {
    MemoryConfig &memory = options.memory;
    if (!given.machine.empty()) {
        options.machine_file = MachineFile::Locate(given.machine, MachineFile::ShippedFolders());
        const MachineFile file = MachineFile::Read(options.machine_file);
        memory = file.memory;
        if (file.processors && !given.cpus) options.cpus = *file.processors;
        if (file.mhz && !given.mhz) options.mhz = *file.mhz;
    }
    // --l1 and --l2 give the geometry and the cycles; the file's prefetcher stays.
    for (const auto &[from, to] : {std::pair{&given.l1, &memory.l1}, std::pair{&given.l2, &memory.l2}}) {
        if (!*from) continue;
        const PrefetchConfig prefetch = *to ? (*to)->prefetch : PrefetchConfig{};
        *to = *from;
        (*to)->prefetch = prefetch;
    }
    for (const auto &[kind, level, name] : {std::tuple{&given.l1_prefetch, &memory.l1, "--l1-prefetch needs an L1"},
                                            std::tuple{&given.l2_prefetch, &memory.l2, "--l2-prefetch needs an L2"}}) {
        if (!*kind) continue;
        if (!*level) throw SimError(Join({name, " (--l1/--cache, --l2, or the level in a machine file)"}));
        (*level)->prefetch.kind = **kind;
    }
    if (given.fair_bandwidth) memory.fair_bandwidth = *given.fair_bandwidth;
    if (given.l3) {
        // --l3 gives the geometry and the cycles; the file's bandwidth stays unless --l3-bandwidth is given too,
        // and so do its dies.
        const uint64_t bandwidth = memory.l3 ? memory.l3->bandwidth : 0;
        std::vector<std::vector<uint32_t>> dies = memory.l3 ? memory.l3->dies : std::vector<std::vector<uint32_t>>{};
        memory.l3 = given.l3;
        memory.l3->bandwidth = bandwidth;
        memory.l3->dies = std::move(dies);
    }
    if (given.l3_bandwidth) {
        if (!memory.l3) throw SimError("--l3-bandwidth needs an L3 (--l3, or [l3] in a machine file)");
        memory.l3->bandwidth = *given.l3_bandwidth;
    }
    if (given.memory_cycles) memory.memory_cycles = *given.memory_cycles;
    if (given.transfer_cycles) memory.transfer_cycles = given.transfer_cycles;
    if (given.upgrade_cycles) memory.upgrade_cycles = *given.upgrade_cycles;
    if (given.memory_bandwidth) memory.memory_bandwidth = *given.memory_bandwidth;
    if (given.cross_die_cycles) memory.cross_die_cycles = given.cross_die_cycles;
    if (given.line_contention) memory.line_contention = *given.line_contention;
}

}  // namespace

void PrintUsage(FILE *to) {
    fprintf(to,
            "Usage: zavi-sim [options] IMAGE [program arguments]\n"
            "Runs IMAGE, a static 32-bit big-endian MIPS executable that uses the zavi_ services,\n"
            "one simulated processor per process, and reports what each executed (on stderr).\n"
            "  --quantum N           cycles a process runs before the next one does: its instructions,\n"
            "                        and the cycles its memory accesses add (10000)\n"
            "  --mhz N               the simulated clock: cycles per microsecond (100)\n"
            "  --max-instructions N  stop with an error beyond N instructions in all (no bound)\n"
            "  --livelock-cycles N   stop with an error once every runnable process has run only the\n"
            "                        run-time's code for N cycles (100000000: a second at 100 MHz)\n"
            "  --memory-limit BYTES  memory the guest may map; more is refused with ENOMEM (1073741824);\n"
            "                        the host memory of the guest's memory is at most three times it\n"
            "  --cpus N              processors the guest is told of (64)\n"
            "  --csv FILE            the figures per process, function and service as CSV, after\n"
            "                        lines \"# KEY: VALUE\" that describe the run (docs/simulator.md);\n"
            "                        FILE a regular file or nothing: replaced whole at the end\n"
            "  --trace FILE          the run as a timeline in the Trace Event Format (JSON, simulated\n"
            "                        microseconds): per process its phases, kernel calls, waits and\n"
            "                        run-time calls, with a cache its misses per interval (docs/simulator.md)\n"
            "  --trace-resolution N  cycles: consecutive calls of one kernel closer than N are one span,\n"
            "                        and the counters' interval is 100 N (10000)\n"
            "  --trace-cap N         events the trace keeps at most; later ones are counted, not kept (2000000)\n"
            "  --trace-calls         a line on stderr per service and Linux call the guest makes:\n"
            "                        process, name, arguments, result (\"= ?\": none yet, or none)\n"
            "The memory system (no cache unless asked for; sizes with K or M):\n"
            "  --machine FILE        a machine file (docs/machine-files.md), or NAME for a shipped one\n"
            "                        (ideal, l1-only, smp-bus, ...); the options below override its values\n"
            "  --l1 SIZE:LINE:WAYS:CYCLES  a data cache per processor and the cycles a hit in it adds,\n"
            "                        e.g. 32K:64:8:0\n"
            "  --l2 SIZE:LINE:WAYS:CYCLES  a second private level, inclusive of the L1 (same line)\n"
            "  --l3 SIZE:LINE:WAYS:CYCLES  a level shared by all processors (same line)\n"
            "  --cache SIZE:LINE:WAYS  the same as --l1 SIZE:LINE:WAYS:0\n"
            "  --memory-cycles N     cycles an access served by the memory adds (0); this and the\n"
            "                        cycles and bandwidths below need a cache\n"
            "  --miss-cycles N       the same as --memory-cycles N (its earlier name)\n"
            "  --transfer-cycles N   cycles a line taken from another processor's cache adds\n"
            "                        (as many as --memory-cycles)\n"
            "  --upgrade-cycles N    cycles a store to a line others share adds (0)\n"
            "  --l3-bandwidth N      lines the L3 serves per 100 cycles (0: no bound)\n"
            "  --memory-bandwidth N  lines the memory serves per 100 cycles (0: no bound)\n"
            "  --bandwidth-sharing first-come|fair  how the L3's and the memory's windows are shared\n"
            "                        among processes simulated out of time order (first-come)\n"
            "  --l1-prefetch none|next-line, --l2-prefetch none|next-line|stream  the level's\n"
            "                        prefetcher (none; the degree and distance are a machine file's)\n"
            "  --cross-die-cycles N  cycles a line or an upgrade from another die adds (needs the\n"
            "                        machine file's dies; as many as --transfer-cycles)\n"
            "  --line-contention on|off  requests for one line served one after another (off)\n"
            "  --no-fast-forward     run every iteration of a spin on the engine (the figures are the same\n"
            "                        either way: a loop that only reads words nobody else can change\n"
            "                        before its quantum ends is advanced at once by default)\n"
            "  --bare                services only: no counts, no quantum, no cache (the engine's ceiling)\n"
            "  -h, --help            this text\n"
            "The program sees the environment variables ZAVI_* of this one, and nothing else.\n");
}

SimOptions ParseOptions(int argc, const char *const *argv) {
    constexpr uint64_t kCycles = uint64_t{1} << 62;  // far past any run, and clocks cannot overflow
    SimOptions options;
    Given given;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const char *arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!strcmp(arg, "-h") || !strcmp(arg, "--help")) {
            options.help = true;
            return options;
        }
        if (!strcmp(arg, "--bare") || !strcmp(arg, "--trace-calls")) {
            (arg[2] == 'b' ? options.bare : options.trace_calls) = true;
            options.given.push_back(arg);
            continue;
        }
        if (!strcmp(arg, "--no-fast-forward")) {
            options.fast_forward = false;
            options.given.push_back(arg);
            continue;
        }
        if (!strcmp(arg, "--")) {
            ++i;
            break;
        }
        const Range cycles{0, kMostCycles}, bandwidth{0, kMostBandwidth};
        if (!strcmp(arg, "--quantum")) options.quantum = Number(arg, value, {1, kCycles});
        else if (!strcmp(arg, "--mhz")) {
            options.mhz = Number(arg, value, {1, MachineFile::kMostMhz});
            given.mhz = true;
        } else if (!strcmp(arg, "--max-instructions")) options.max_instructions = Number(arg, value, {1, kCycles});
        else if (!strcmp(arg, "--livelock-cycles")) options.livelock_cycles = Number(arg, value, {1, kCycles});
        else if (!strcmp(arg, "--memory-limit")) options.memory_limit = Number(arg, value, {4096, uint64_t{1} << 31});
        else if (!strcmp(arg, "--memory-cycles") || !strcmp(arg, "--miss-cycles"))
            given.memory_cycles = Number(arg, value, cycles);
        else if (!strcmp(arg, "--transfer-cycles")) given.transfer_cycles = Number(arg, value, cycles);
        else if (!strcmp(arg, "--upgrade-cycles")) given.upgrade_cycles = Number(arg, value, cycles);
        else if (!strcmp(arg, "--cross-die-cycles")) given.cross_die_cycles = Number(arg, value, cycles);
        else if (!strcmp(arg, "--line-contention")) {
            if (!value || (strcmp(value, "on") != 0 && strcmp(value, "off") != 0))
                throw SimError(Join({"--line-contention needs on or off, not '", value ? value : "", "'"}));
            given.line_contention = !strcmp(value, "on");
        }
        else if (!strcmp(arg, "--memory-bandwidth")) given.memory_bandwidth = Number(arg, value, bandwidth);
        else if (!strcmp(arg, "--l3-bandwidth")) given.l3_bandwidth = Number(arg, value, bandwidth);
        else if (!strcmp(arg, "--cpus")) {
            options.cpus = static_cast<int32_t>(Number(arg, value, {1, MachineFile::kMostProcessors}));
            given.cpus = true;
        } else if (!strcmp(arg, "--cache")) {
            if (!value) throw SimError("--cache wants SIZE:LINE:WAYS, e.g. 32K:64:8");
            given.l1.emplace().geometry = CacheGeometry::Parse(value);
            given.cache = true;
        } else if (!strcmp(arg, "--l1") || !strcmp(arg, "--l2") || !strcmp(arg, "--l3")) {
            given.l1_option |= arg[3] == '1';
            std::optional<LevelConfig> &level = arg[3] == '1' ? given.l1 : arg[3] == '2' ? given.l2 : given.l3;
            level = LevelConfig::Parse(value ? value : "", arg);
        } else if (!strcmp(arg, "--l1-prefetch")) {
            given.l1_prefetch = static_cast<PrefetchKind>(Choice(arg, value, {"none", "next-line"}));
        } else if (!strcmp(arg, "--l2-prefetch")) {
            given.l2_prefetch = static_cast<PrefetchKind>(Choice(arg, value, {"none", "next-line", "stream"}));
        } else if (!strcmp(arg, "--bandwidth-sharing")) {
            given.fair_bandwidth = Choice(arg, value, {"first-come", "fair"}) == 1;
        } else if (!strcmp(arg, "--machine")) {
            if (!value || !*value) throw SimError("--machine needs a machine file or the name of a shipped one");
            given.machine = value;
            options.machine = value;
        } else if (!strcmp(arg, "--trace")) {
            if (!value || !*value) throw SimError("--trace needs a file name");
            options.trace = value;
        } else if (!strcmp(arg, "--trace-resolution")) {
            options.trace_resolution = Number(arg, value, {1, kCycles});
        } else if (!strcmp(arg, "--trace-cap")) {
            options.trace_cap = Number(arg, value, {1, uint64_t{1} << 32});
        } else if (!strcmp(arg, "--csv")) {
            if (!value) throw SimError("--csv needs a file name");
            options.csv = value;
        } else {
            throw SimError(std::string("unknown option ") + arg + " (zavi-sim --help lists them)");
        }
        // The files and the timeline's settings change no figure: the description leaves them out, so the
        // CSV of a run is the same with and without them.
        if (strcmp(arg, "--csv") != 0 && strncmp(arg, "--trace", 7) != 0)
            options.given.insert(options.given.end(), {arg, value ? value : ""});
        ++i;
    }
    if (given.cache && given.l1_option) throw SimError("--cache is --l1 SIZE:LINE:WAYS:0: give one of them");
    Merge(given, options);
    const MemoryConfig &memory = options.memory;
    if (options.bare && (memory.l1 || memory.l2 || memory.l3))
        throw SimError("--bare counts nothing, so it takes no cache level (--cache, --l1, --l2, --l3, or a machine "
                       "file's)");
    memory.Check();
    // What only a cache model uses is refused without one, rather than taken and ignored.
    const std::pair<bool, const char *> cache_only[] = {{given.memory_cycles.has_value(), "--memory-cycles (--miss-cycles)"},
                                                        {given.transfer_cycles.has_value(), "--transfer-cycles"},
                                                        {given.upgrade_cycles.has_value(), "--upgrade-cycles"},
                                                        {given.memory_bandwidth.has_value(), "--memory-bandwidth"},
                                                        {given.line_contention.has_value(), "--line-contention"},
                                                        {given.fair_bandwidth.has_value(), "--bandwidth-sharing"}};
    for (const auto &[set, option] : cache_only)
        if (set && !options.memory.l1)
            throw SimError(Join({option, " needs a cache (--cache, --l1, or [l1] in a machine file): without "
                                            "one no access costs anything"}));
    if (options.bare && !options.trace.empty()) throw SimError("--bare counts nothing, so it keeps no --trace");
    if (i < argc) {
        options.image = argv[i];
        options.arguments.assign(argv + i, argv + argc);
        // The program's argv[0] is one fixed name, whatever the image's path and file name: its C library
        // reads the whole string at start, so a longer name would cost instructions and move the figures. The
        // name is the shipped image's own, so that its figures stay what they were.
        options.arguments[0] = kGuestProgramName;
    }
    return options;
}
