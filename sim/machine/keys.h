// zavi-sim: every key of a machine file and every option of the command
// line, declared once, as the CSV's columns are (output/columns.h): one row
// each, in the order of the usage text, with the machine file's table and
// key, the option, the type and range of the value, the field it sets, its
// meaning for the usage text and for docs/machine-files.md, and, for a
// mechanism's keys, the value that turns the mechanism off (--without).
// The machine file's reader, the command line, the merge of the two, the
// usage text and the documentation's tables of keys are all read from these
// rows (a test holds docs/machine-files.md to them).
#ifndef SIM_KEYS_H
#define SIM_KEYS_H

#include <stdint.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "machine/machine_config.h"

struct SimOptions;

// How a value is written: in a machine file (TOML) and as an option's word.
enum class ValueType : uint8_t {
    kNone,         // a flag: no value
    kText,         // a string of one line (a file only)
    kPath,         // a file's name (the command line only)
    kCount,        // a whole number from lo to hi
    kMillicycles,  // cycles to a thousandth, lo to hi (an integer or a floating-point number; a file only)
    kChoice,       // one of `choices`: a string in a file, the word on the command line
    kSwitch,       // a boolean: true or false in a file, on or off on the command line
    kLevel,        // a cache level: its table in a file, SIZE:LINE:WAYS:CYCLES as an option
    kGeometry,     // SIZE:LINE:WAYS, the L1 with no cycles of its own (--cache)
    kLevelField,   // size, line, ways or cycles: read with their level's table, checked together
    kDies,         // an array of dies, each an array of its processors
    kTable,        // a table of keys of its own ([core])
};

// The mechanisms --without turns off, in the order the usage names them.
enum class Mechanism : uint8_t {
    kNone,
    kCore,
    kDies,
    kLineContention,
    kPrefetch,
    kBandwidthSharing,
    kSetConflicts,
    kScatteredPages
};
struct MechanismSpec {
    const char *name, *meaning;
};
std::span<const MechanismSpec> Mechanisms();            // indexed by Mechanism - 1
std::span<const char *const> MechanismNames();          // the same names, as an option's choices

// A value read for a key, of its type.
struct KeyValue {
    uint64_t number = 0;      // a count, thousandths of a cycle, a choice's index, a switch's 0 or 1
    std::string text;         // a text, a path
    LevelConfig level;        // a level's geometry and cycles
    std::vector<std::vector<uint32_t>> dies;
    bool removed = false;     // no value: the key taken out (a mechanism's off value)
};

struct Key {
    const char *table = nullptr;   // the machine file's table: "" the top level; nullptr: an option alone
    const char *name = "";         // its key there; "": the table itself
    const char *option = nullptr;  // the command line's option, or nullptr
    const char *alias_of = nullptr;  // the option this one is another name of (read as that one's)
    ValueType type = ValueType::kNone;
    uint64_t lo = 0, hi = 0;       // a count's range; a path's least length
    std::span<const char *const> choices = {};
    // The field it sets: a machine's (the file's keys and the options over them) or the run's (the options
    // that describe no machine).
    void (*set)(MachineConfig &, const KeyValue &) = nullptr;
    void (*run)(SimOptions &, const KeyValue &) = nullptr;
    const char *value_name = "";   // the usage's name of the value ("N"); a choice's are its choices
    const char *usage = nullptr;   // its lines in the usage text; nullptr: none; "": named with the next row
    const char *heading = nullptr;  // a line of the usage text before this row's
    // What "OPTION needs ..." asks for: a path's value, or the table an option's key is in where the machine
    // has none.
    const char *wants = nullptr;
    const char *meaning = nullptr;     // docs/machine-files.md's words (Markdown)
    const char *default_text = nullptr;
    const char *type_text = nullptr;   // the documentation's type and range, where the type's own words do not say it
    Mechanism mechanism = Mechanism::kNone;
    const char *off = nullptr;     // the option's word that turns its mechanism off; nullptr: the key removed
    bool cache_only = false;       // an option only a cache uses: refused without one
    bool trace_only = false;       // a setting of the timeline: refused without --trace
    bool described = true;         // in the run's description (# options:), with its value

    bool machine() const { return set != nullptr; }
    bool in_file() const { return table != nullptr; }
    std::string Name() const;        // "l1.prefetch", "mhz", "core", "--quantum" (an option alone)
    std::string Head() const;        // "--quantum N": the option and its value as the usage shows them
    std::string OptionNames() const;  // "--memory-cycles (--miss-cycles)": the option and its other names
    KeyValue Off() const;            // the value that turns its mechanism off
};

constexpr uint32_t Bit(Mechanism m) { return uint32_t{1} << static_cast<unsigned>(m); }

std::span<const Key> Keys();
size_t Index(const Key &key);  // its row's number in Keys()
const Key *FindOption(std::string_view option);                   // an alias found as itself
const Key *FindKey(std::string_view table, std::string_view name);  // a machine file's key
const Key &Resolved(const Key &key);                                // an alias's key, or the key
// Whether the machine has the table a key is in (the top level always).
bool HasTable(const MachineConfig &machine, std::string_view table);

// The tables of docs/machine-files.md, in Markdown, as the documentation must hold them: the keys of the
// given tables ({""}: the top level; {"l1", "l2", "l3"}: the levels, rows alike merged) and the mechanisms.
std::string KeysMarkdown(std::initializer_list<std::string_view> tables);
std::string MechanismsMarkdown();

#endif
