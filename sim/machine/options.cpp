// zavi-sim: the command line, each option read by its row of machine/keys.h with its range, and the machine
// it describes: a machine file's values with the options' over them, the mechanisms --without turns off,
// checked as one machine.
#include "machine/options.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <optional>
#include <string_view>

#include "support/demangle.h"
#include "support/error.h"
#include "support/same_file.h"
#include "memory/bandwidth.h"
#include "machine/keys.h"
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

// One of a few names given to an option: its index.
size_t Choice(const char *option, const char *text, std::span<const char *const> names) {
    std::string list;
    for (const char *name : names) list.append(list.empty() ? "" : ", ").append(name);
    for (size_t k = 0; k < names.size(); ++k)
        if (text && !strcmp(text, names[k])) return k;
    throw SimError(Join({option, " needs one of ", list, text ? Join({", not '", text, "'"}) : ""}));
}

// An option's value, read as its key's type; `option` as given (an alias names itself).
KeyValue Value(const Key &key, const char *option, const char *text) {
    KeyValue v;
    switch (key.type) {
        case ValueType::kNone: break;
        case ValueType::kCount: v.number = Number(option, text, {key.lo, key.hi}); break;
        case ValueType::kChoice: v.number = Choice(option, text, key.choices); break;
        case ValueType::kSwitch:
            if (!text || (strcmp(text, "on") != 0 && strcmp(text, "off") != 0))
                throw SimError(Join({option, " needs on or off, not '", text ? text : "", "'"}));
            v.number = !strcmp(text, "on");
            break;
        case ValueType::kPath:
            if (!text || strlen(text) < key.lo) throw SimError(Join({option, " needs ", key.wants}));
            v.text = text;
            break;
        case ValueType::kLevel: v.level = LevelConfig::Parse(text ? text : "", option); break;
        case ValueType::kGeometry:
            if (!text) throw SimError(Join({option, " wants SIZE:LINE:WAYS, e.g. 32K:64:8"}));
            v.level.geometry = CacheGeometry::Parse(text, option);
            break;
        default: throw SimError(Join({option, ": no value of a machine file's kind is read here"}));
    }
    return v;
}

// What the command line gave of the machine, by row, kept apart until the machine file (if any) is read: the
// options override the file's values whatever their order.
using Given = std::vector<std::optional<KeyValue>>;

bool IsGiven(const Given &given, const char *option) { return given[Index(*FindOption(option))].has_value(); }

// The file's machine, then every value the command line gave over it, then the mechanisms turned off.
void Merge(const Given &given, SimOptions &options) {
    MachineConfig &machine = options.machine;
    if (!options.machine_name.empty()) {
        options.machine_file = MachineFile::Locate(options.machine_name, MachineFile::ShippedFolders());
        machine = MachineFile::Read(options.machine_file);
    }
    // In the rows' order: a level before what is set in it.
    for (const Key &key : Keys()) {
        if (!given[Index(key)]) continue;
        if (key.wants && !HasTable(machine, key.table)) throw SimError(Join({key.option, " needs ", key.wants}));
        key.set(machine, *given[Index(key)]);
    }
    for (const Key &key : Keys()) {
        if (key.mechanism == Mechanism::kNone || !(options.without & Bit(key.mechanism))) continue;
        const char *name = Mechanisms()[static_cast<size_t>(key.mechanism) - 1].name;
        if (given[Index(key)])
            throw SimError(Join({key.option, " sets what --without ", name, " turns off: give one of them"}));
        if (HasTable(machine, key.table)) key.set(machine, key.Off());
    }
    if (machine.machine_processors) options.guest_cpus = *machine.machine_processors;
    if (machine.mhz) options.mhz = *machine.mhz;
}

// Before the run: no output given twice, none that is an input (each would replace the other's bytes).
void CheckOutputs(const SimOptions &options) {
    const std::pair<const char *, const std::string *> outputs[] = {{"--csv", &options.csv},
                                                                     {"--trace", &options.trace}};
    const std::pair<const char *, const std::string *> inputs[] = {{"the image", &options.image},
                                                                    {"the machine file", &options.machine_file}};
    if (SameFile(options.csv, options.trace))
        throw SimError(Join({"--csv ", Escaped(options.csv), " and --trace ", Escaped(options.trace),
                             " name one file: each output needs its own"}));
    for (const auto &[option, output] : outputs)
        for (const auto &[input, path] : inputs)
            if (SameFile(*output, *path))
                throw SimError(Join({option, " ", Escaped(*output), " is ", input,
                                     ": an output never replaces an input"}));
}

}  // namespace

void PrintUsage(FILE *to) {
    fprintf(to, "Usage: zavi-sim [options] IMAGE [program arguments]\n"
                "Runs IMAGE, a static 32-bit big-endian MIPS executable that uses the zavi_ services,\n"
                "one simulated processor per process, and reports what each executed (on stderr).\n");
    constexpr size_t kColumn = 24;  // where an option's text starts
    std::string named;              // options named with the next row's ("-h, --help")
    for (const Key &key : Keys()) {
        if (!key.option || !key.usage) continue;
        if (key.heading) fprintf(to, "%s\n", key.heading);
        named += key.Head();
        if (!*key.usage) {
            named += ", ";
            continue;
        }
        std::string text = "  " + named;
        named.clear();
        text.append(text.size() + 2 > kColumn ? 2 : kColumn - text.size(), ' ');
        for (const char *c = key.usage; *c; ++c) {
            if (*c == '\n') text.append("\n").append(kColumn, ' ');
            else text.push_back(*c);
        }
        // A choice named as one value lists its words after its text.
        const Key &resolved = Resolved(key);
        if (resolved.type == ValueType::kChoice && *resolved.value_name) {
            text.append("\n").append(kColumn, ' ').append(resolved.value_name).append(":");
            for (size_t k = 0; k < resolved.choices.size(); ++k) text.append(k ? ", " : " ").append(resolved.choices[k]);
        }
        fprintf(to, "%s\n", text.c_str());
    }
    fprintf(to, "The program sees the variables ZAVI_1 and ZAVI_2 of this environment (its marks), and nothing\n"
                "else of it: no other variable moves its figures.\n");
}

SimOptions ParseOptions(int argc, const char *const *argv) {
    SimOptions options;
    Given given(Keys().size());
    const char *trace_setting = nullptr;  // the last of the timeline's settings given
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const char *arg = argv[i];
        if (!strcmp(arg, "--")) {
            ++i;
            break;
        }
        const Key *found = FindOption(arg);
        if (!found) throw SimError(std::string("unknown option ") + arg + " (zavi-sim --help lists them)");
        const Key &key = Resolved(*found);
        const bool valued = key.type != ValueType::kNone;
        const char *value = valued && i + 1 < argc ? argv[i + 1] : nullptr;
        const KeyValue v = Value(key, arg, value);
        if (key.machine()) given[Index(key)] = v;
        else key.run(options, v);
        if (key.trace_only) trace_setting = key.option;
        if (options.help) return options;
        if (key.described) options.given.push_back(arg);
        if (key.described && valued) options.given.push_back(value);
        i += valued;
    }
    if (IsGiven(given, "--cache") && IsGiven(given, "--l1"))
        throw SimError("--cache is --l1 SIZE:LINE:WAYS:0: give one of them");
    Merge(given, options);
    const MemoryConfig &memory = options.machine.memory;
    if (options.bare && (memory.l1 || memory.l2 || memory.l3))
        throw SimError("--bare counts nothing, so it takes no cache level (--cache, --l1, --l2, --l3, or a machine "
                       "file's)");
    options.machine.Check();
    // What only a cache model uses is refused without one, rather than taken and ignored.
    for (const Key &key : Keys())
        if (key.cache_only && given[Index(key)] && !memory.l1)
            throw SimError(Join({key.OptionNames(), " needs a cache (--cache, --l1, or [l1] in a machine file): "
                                                       "without one no access costs anything"}));
    const bool bounded = memory.memory_bandwidth || (memory.l3 && memory.l3->bandwidth);
    if (memory.l1 && bounded && options.quantum > Bandwidth::kMostQuantum)
        throw SimError(Join({"--quantum: ", std::to_string(options.quantum), " is past ",
                             std::to_string(Bandwidth::kMostQuantum), " cycles, half the horizon of the bandwidth's "
                             "windows (", std::to_string(Bandwidth::kHorizon), " cycles), with a bounded bandwidth "
                             "(--memory-bandwidth, --l3-bandwidth or a machine file's)"}));
    if (options.bare && !options.trace.empty()) throw SimError("--bare counts nothing, so it keeps no --trace");
    if (trace_setting && options.trace.empty())
        throw SimError(Join({trace_setting, " needs --trace: it sets what the timeline keeps"}));
    if (i < argc) {
        options.image = argv[i];
        CheckOutputs(options);
        options.arguments.assign(argv + i, argv + argc);
        // The program's argv[0] is one fixed name, whatever the image's path and file name: its C library
        // reads the whole string at start, so a longer name would cost instructions and move the figures. The
        // name is the shipped image's own, so that its figures stay what they were.
        options.arguments[0] = kGuestProgramName;
    }
    return options;
}
