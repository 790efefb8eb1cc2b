// zavi-sim: a machine file read with toml++ into a MachineFile, every key
// checked for its type and range where it stands in the file.
#include "machine_file.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <initializer_list>

#include <toml++/toml.h>

#include "error.h"

namespace {

// The article is part of each name because callers put the result straight after "not ". The
// switch has no default, so a compiler can warn when an enumerator is not handled.
std::string TypeName(toml::node_type type) {
    switch (type) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a floating-point number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::none: break;
    }
    return "nothing";
}

// One message, built piece by piece (GCC 12 warns falsely on chains of string additions at -O3).
std::string Join(std::initializer_list<std::string_view> pieces) {
    std::string text;
    for (std::string_view piece : pieces) text.append(piece);
    return text;
}

// Both ends are inclusive, as Integer tests them: Bounds(1, 64) gives "(1 to 64)".
std::string Bounds(uint64_t lo, uint64_t hi) {
    return Join({"(", std::to_string(lo), " to ", std::to_string(hi), ")"});
}

// One file's reading: what it needs to name the place of each refusal.
class Reader {
public:
    explicit Reader(const std::string &path) : path_(path) {}

    // Dispatches on each top-level key; a key that is absent leaves the default of MachineFile in
    // place. The first refusal throws, so no half-filled machine is returned. toml++ keeps a table
    // sorted by key, so of several faults the one reported comes first by key name, not by line.
    MachineFile Machine(const toml::table &root) const {
        MachineFile machine;
        for (const auto &[key, node] : root) {
            const std::string name(key.str());
            if (name == "description") {
                const auto *text = node.as_string();
                if (!text) Refuse(node, name, "a string, not " + TypeName(node.type()));
                // A TOML string can hold line breaks, through an escape or a multi-line literal,
                // so the type check alone does not keep the description to one line.
                if (text->get().find_first_of("\r\n") != std::string::npos)
                    Refuse(node, name, "one line, not several");
                machine.description = text->get();
            } else if (name == "processors") {
                // The cast comes after the range check, so kMostProcessors must itself fit an
                // int32_t.
                machine.processors = static_cast<int32_t>(Integer(node, name, 1, MachineFile::kMostProcessors));
            } else if (name == "mhz") {
                machine.mhz = Integer(node, name, 1, MachineFile::kMostMhz);
            } else if (name == "memory-cycles") {
                machine.memory.memory_cycles = Integer(node, name, 0, kMostCycles);
            } else if (name == "transfer-cycles") {
                machine.memory.transfer_cycles = Integer(node, name, 0, kMostCycles);
            } else if (name == "upgrade-cycles") {
                machine.memory.upgrade_cycles = Integer(node, name, 0, kMostCycles);
            } else if (name == "memory-bandwidth") {
                machine.memory.memory_bandwidth = Integer(node, name, 0, kMostBandwidth);
            } else if (name == "l1") {
                // Level takes the key as well as the node because a field missing from the table
                // is reported at the key's line.
                machine.memory.l1 = Level(key, node, false);
            } else if (name == "l2") {
                machine.memory.l2 = Level(key, node, false);
            } else if (name == "l3") {
                machine.memory.l3 = Level(key, node, true);
            } else {
                // An unknown key is an error rather than ignored, so a misspelt memory-cycle
                // cannot silently leave memory_cycles at its default.
                Unknown(key, node, name, "");
            }
        }
        // The name comes from the path, not from a key: machines/small.toml gives "small".
        machine.memory.name = std::filesystem::path(path_).stem().string();
        return machine;
    }

private:
    // This overload takes a bare region for faults that have no node of their own, such as a
    // missing field.
    [[noreturn]] void Refuse(const toml::source_region &at, const std::string &key, const std::string &what) const {
        throw SimError(Where(at, key) + ": " + what);
    }
    [[noreturn]] void Refuse(const toml::node &at, const std::string &key, const std::string &what) const {
        Refuse(at.source(), key, what);
    }
    // Gives the path, line and key that start a refusal, for example "small.toml:7: l1.size".
    std::string Where(const toml::source_region &at, const std::string &key) const {
        return path_ + ":" + std::to_string(at.begin.line) + ": " + key;
    }

    [[noreturn]] void Unknown(const toml::key &key, const toml::node &node, const std::string &name,
                              const std::string &hint) const {
        throw SimError(path_ + ":" + std::to_string(key.source().begin.line) + ": unknown " +
                       (node.is_table() ? "table" : "key") + " '" + name + "'" + hint);
    }

    // as_integer() converts nothing, so 4.0 or "4" is refused even where 4 would be in range.
    uint64_t Integer(const toml::node &node, const std::string &key, uint64_t lo, uint64_t hi) const {
        const auto *value = node.as_integer();
        if (!value) Refuse(node, key, "an integer " + Bounds(lo, hi) + ", not " + TypeName(node.type()));
        const int64_t v = value->get();
        // TOML integers are signed, so the sign is tested before the casts: -1 cast to uint64_t
        // would become the largest value and pass the lower bound.
        if (v < 0 || static_cast<uint64_t>(v) < lo || static_cast<uint64_t>(v) > hi)
            Refuse(node, key, std::to_string(v) + " out of range " + Bounds(lo, hi));
        return static_cast<uint64_t>(v);
    }

    // A geometry's field: any whole number of bytes or lines, for CacheGeometry::Find to judge; `size` also
    // as a string with K or M.
    uint64_t Field(const toml::node &node, const std::string &key, bool size, std::string &text) const {
        // Only size may be a string; one given for line or ways falls through to the integer check
        // and is refused there.
        if (const auto *string = node.as_string(); string && size) {
            text = string->get();
            return CacheGeometry::Size(text, Where(node.source(), key), "size");
        }
        const auto *value = node.as_integer();
        if (!value)
            Refuse(node, key, std::string(size ? "a string with K or M, or an integer of bytes" : "an integer") +
                                  ", not " + TypeName(node.type()));
        // Zero passes here, since CacheGeometry::Find judges the values; a negative number must
        // stop before the cast turns it into a huge one.
        if (value->get() < 0) Refuse(node, key, std::to_string(value->get()) + " is negative");
        // The text is rebuilt from the value, so a size written 0x8000 is shown as 32768, while a
        // string size keeps its own spelling.
        text = std::to_string(value->get());
        return static_cast<uint64_t>(value->get());
    }

    // Works in two steps: the loop collects the fields' nodes in whatever order they come, then
    // the values are read and judged together, because a geometry is only valid as a whole.
    // Keeping the nodes lets a later fault still name its field's line.
    LevelConfig Level(const toml::key &key, const toml::node &node, bool shared) const {
        const std::string level(key.str());
        const toml::table *table = node.as_table();
        if (!table) Refuse(node, level, "a table ([" + level + "]), not " + TypeName(node.type()));
        // These point into the parsed table, which Parse keeps alive for the whole reading; null
        // marks a field not given.
        const toml::node *fields[3] = {};  // size, line, ways
        const toml::node *cycles = nullptr;
        LevelConfig config;
        for (const auto &[field_key, field] : *table) {
            const std::string name(field_key.str()), full = level + "." + name;
            if (name == "size") fields[0] = &field;
            else if (name == "line") fields[1] = &field;
            else if (name == "ways") fields[2] = &field;
            else if (name == "cycles") cycles = &field;
            else if (name == "bandwidth" && shared) config.bandwidth = Integer(field, full, 0, kMostBandwidth);
            else Unknown(field_key, field, full, name == "bandwidth" ? " (only the shared [l3] has a bandwidth)" : "");
        }
        // A missing key is named at the table's own line, where it would go.
        const char *names[3] = {"size", "line", "ways"};
        // All three must be present before the reading loop below dereferences them. With several
        // missing, size is named first, then line, then ways.
        for (size_t f = 0; f < 3; ++f)
            if (!fields[f]) Refuse(key.source(), level, std::string("no ") + names[f]);
        if (!cycles) Refuse(key.source(), level, "no cycles (those an access served by it adds; 0 for none)");
        std::string texts[3];
        uint64_t values[3];
        // The test f == 0 allows the K or M spelling for size alone.
        for (size_t f = 0; f < 3; ++f) values[f] = Field(*fields[f], level + "." + names[f], f == 0, texts[f]);
        if (const std::optional<CacheGeometry::Fault> fault = CacheGeometry::Find(values[0], values[1], values[2])) {
            // A fault tied to one field is reported at that field's line; any other falls through
            // to the table's line.
            for (size_t f = 0; f < 3; ++f)
                if (fault->field == names[f]) Refuse(*fields[f], level + "." + names[f], fault->what);
            Refuse(key.source(), level, fault->what);
        }
        config.geometry.size = values[0];
        config.geometry.line = values[1];
        config.geometry.ways = values[2];
        config.geometry.text = texts[0] + ":" + texts[1] + ":" + texts[2];
        config.cycles = Integer(*cycles, level + ".cycles", 0, kMostCycles);
        return config;
    }

    std::string path_;
};

}  // namespace

// Syntax errors from toml++ are rethrown as SimError in the same path and line form as the
// Reader's refusals, so callers handle one type of exception.
MachineFile MachineFile::Parse(std::string_view text, const std::string &path) {
    toml::table root;
    try {
        root = toml::parse(text, std::string_view(path));
    } catch (const toml::parse_error &e) {
        throw SimError(path + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description()));
    }
    return Reader(path).Machine(root);
}

MachineFile MachineFile::Read(const std::string &path) {
    FILE *in = fopen(path.c_str(), "rb");
    std::string text;
    if (in) {
        char block[4096];
        // fread returns 0 both at the end of the file and on an error, so the loop cannot tell
        // them apart; ferror does so afterwards.
        for (size_t n; (n = fread(block, 1, sizeof block, in)) > 0;) text.append(block, n);
        const bool failed = ferror(in);
        // Saved before fclose, which may change errno, and put back for the message below.
        const int cause = errno;
        fclose(in);
        // Parsing starts only once the file is closed, so a refusal thrown from it leaks no
        // handle.
        if (!failed) return Parse(text, path);
        errno = cause;
    }
    // Reached when the file cannot be opened and when reading it fails; errno holds the cause in
    // both cases.
    throw SimError("cannot read the machine file " + path + ": " + strerror(errno));
}

// A name with a slash is taken as a path and returned unchecked, leaving Read to report a missing
// file. Otherwise a regular file of that exact name wins, then the first folder that holds it:
// "small" with folders a and b tries a/small.toml, then b/small.toml.
std::string MachineFile::Locate(const std::string &name, const std::vector<std::string> &folders) {
    // With an error code, is_regular_file returns false instead of throwing, so an unreadable
    // folder is passed over like one without the file.
    std::error_code error;
    if (name.find('/') != std::string::npos || std::filesystem::is_regular_file(name, error)) return name;
    std::string looked;
    for (const std::string &folder : folders) {
        const std::string path = folder + "/" + name + ".toml";
        if (std::filesystem::is_regular_file(path, error)) return path;
        looked += (looked.empty() ? "" : " or ") + folder;
    }
    throw SimError("--machine: no machine '" + name + "': no such file, nor " + name + ".toml in " +
                   (looked.empty() ? "any folder" : looked));
}

// The order matters to a search that takes the first match: the source folder comes before the
// installed one.
std::vector<std::string> MachineFile::ShippedFolders() {
    std::vector<std::string> folders = {ZAVI_MACHINES_SOURCE_DIR};
    std::error_code error;
    // On Linux this link names the running binary, so the installed folder is found relative to it
    // wherever it was placed. If the link cannot be read, only the source folder is returned.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error)
        folders.push_back((self.parent_path() / ZAVI_MACHINES_INSTALLED_FROM_BINARY).lexically_normal().string());
    return folders;
}
