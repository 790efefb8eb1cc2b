// zavi-sim: a machine file read with toml++ into a MachineConfig, each key
// by its row of machine/keys.h, checked for its type and range where it
// stands in the file.
#include "machine/machine_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <span>

#include <toml++/toml.h>

#include "support/demangle.h"
#include "support/error.h"
#include "machine/keys.h"

namespace {

// A number as its shortest text that reads back as it (1e-07, 1000.5): a fixed six decimals would show a small
// one as 0.000000, and a large one with hundreds of digits.
std::string Shortest(double v) {
    char text[32];
    for (int digits = 1; digits <= 17; ++digits) {
        snprintf(text, sizeof text, "%.*g", digits, v);
        if (strtod(text, nullptr) == v) break;
    }
    return text;
}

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

std::string Bounds(uint64_t lo, uint64_t hi) {
    return Join({"(", std::to_string(lo), " to ", std::to_string(hi), ")"});
}

// The keys of a level's geometry and cycles, in the order SIZE:LINE:WAYS:CYCLES gives them.
constexpr const char *kFields[] = {"size", "line", "ways", "cycles"};

// One file's reading: what it needs to name the place of each refusal.
class Reader {
public:
    explicit Reader(const std::string &path) : path_(Escaped(path)), stem_(Escaped(std::filesystem::path(path).stem().string())) {}

    MachineConfig Machine(const toml::table &root) const {
        MachineConfig machine;
        std::vector<const toml::node *> at(Keys().size(), nullptr);  // where each key was read
        for (const auto &[key, node] : root) {
            const std::string name(key.str());
            if (const Key *row = FindKey("", name)) {
                row->set(machine, Value(*row, node, name));
                at[Index(*row)] = &node;
            } else if (const Key *table = FindKey(name, "")) {
                Table(*table, key, node, machine, at);
            } else {
                Unknown(key, node, name, "");
            }
        }
        // The keys come in their names' order, not the file's: the die map is checked against the processors
        // once both are read.
        const toml::node *dies = at[Index(*FindKey("l3", "dies"))];
        const toml::node *cross_die = at[Index(*FindKey("", "cross-die-cycles"))];
        if (dies) {
            const std::optional<uint64_t> processors =
                machine.machine_processors
                    ? std::optional<uint64_t>(static_cast<uint64_t>(*machine.machine_processors))
                    : std::nullopt;
            if (const std::optional<std::string> fault = DieMapFault(machine.memory.l3->dies, processors))
                Refuse(*dies, "l3.dies", *fault);
        }
        if (cross_die && !dies)
            Refuse(*cross_die, "cross-die-cycles", "no dies to cross (dies = [[...], ...] in [l3])");
        machine.memory.name = stem_;
        return machine;
    }

private:
    [[noreturn]] void Refuse(const toml::source_region &at, const std::string &key, const std::string &what) const {
        throw SimError(Where(at, key) + ": " + what);
    }
    [[noreturn]] void Refuse(const toml::node &at, const std::string &key, const std::string &what) const {
        Refuse(at.source(), key, what);
    }
    std::string Where(const toml::source_region &at, const std::string &key) const {
        return path_ + ":" + std::to_string(at.begin.line) + ": " + key;
    }

    [[noreturn]] void Unknown(const toml::key &key, const toml::node &node, const std::string &name,
                              const std::string &hint) const {
        throw SimError(path_ + ":" + std::to_string(key.source().begin.line) + ": unknown " +
                       (node.is_table() ? "table" : "key") + " '" + name + "'" + hint);
    }

    uint64_t Integer(const toml::node &node, const std::string &key, uint64_t lo, uint64_t hi) const {
        const auto *value = node.as_integer();
        if (!value) Refuse(node, key, "an integer " + Bounds(lo, hi) + ", not " + TypeName(node.type()));
        const int64_t v = value->get();
        if (v < 0 || static_cast<uint64_t>(v) < lo || static_cast<uint64_t>(v) > hi)
            Refuse(node, key, std::to_string(v) + " out of range " + Bounds(lo, hi));
        return static_cast<uint64_t>(v);
    }

    // One of a few names: its index in `names`.
    size_t Choice(const toml::node &node, const std::string &key, std::span<const char *const> names) const {
        std::string list;
        for (const char *name : names) list.append(list.empty() ? "\"" : ", \"").append(name).append("\"");
        const auto *text = node.as_string();
        if (!text) Refuse(node, key, Join({"one of ", list, ", not ", TypeName(node.type())}));
        for (size_t k = 0; k < names.size(); ++k)
            if (text->get() == names[k]) return k;
        Refuse(node, key, Join({"'", Escaped(text->get()), "' is none of ", list}));
    }

    // A key's value, read as its row's type.
    KeyValue Value(const Key &row, const toml::node &node, const std::string &key) const {
        KeyValue v;
        switch (row.type) {
            case ValueType::kText: v.text = Text(node, key); break;
            case ValueType::kCount: v.number = Integer(node, key, row.lo, row.hi); break;
            case ValueType::kMillicycles: v.number = Millicycles(node, key, row.hi); break;
            case ValueType::kChoice: v.number = Choice(node, key, row.choices); break;
            case ValueType::kSwitch: {
                const auto *value = node.as_boolean();
                if (!value) Refuse(node, key, "a boolean (true or false), not " + TypeName(node.type()));
                v.number = value->get();
                break;
            }
            case ValueType::kDies: v.dies = Dies(node, key); break;
            default: Refuse(node, key, "read with its table");
        }
        return v;
    }

    std::string Text(const toml::node &node, const std::string &key) const {
        const auto *text = node.as_string();
        if (!text) Refuse(node, key, "a string, not " + TypeName(node.type()));
        if (text->get().find_first_of("\r\n") != std::string::npos) Refuse(node, key, "one line, not several");
        return text->get();
    }

    // A geometry's field: any whole number of bytes or lines, for CacheGeometry::Find to judge; `size` also
    // as a string with K, M or G.
    uint64_t Field(const toml::node &node, const std::string &key, bool size, std::string &text) const {
        if (const auto *string = node.as_string(); string && size) {
            text = string->get();
            return CacheGeometry::Size(text, Where(node.source(), key), "size");
        }
        const auto *value = node.as_integer();
        if (!value)
            Refuse(node, key, std::string(size ? "a string with K, M or G, or an integer of bytes" : "an integer") +
                                  ", not " + TypeName(node.type()));
        if (value->get() < 0) Refuse(node, key, std::to_string(value->get()) + " is negative");
        text = std::to_string(value->get());
        return static_cast<uint64_t>(value->get());
    }

    static std::string Hint(const std::string &name, bool shared) {
        if (name == "bandwidth") return " (only the shared [l3] has a bandwidth)";
        if (name == "dies") return " (only the shared [l3] has dies)";
        if (shared && name.starts_with("prefetch")) return " (only the private [l1] and [l2] have prefetchers)";
        if (name == "prefetch-distance") return " (only the [l2]'s stream prefetcher has a distance)";
        return "";
    }

    // The L3's processors by die: an array of arrays of processor numbers, whose map DieMapFault judges after.
    std::vector<std::vector<uint32_t>> Dies(const toml::node &node, const std::string &key) const {
        const std::string shape = "an array of dies, each an array of its processors ([[0, 1], [2, 3]])";
        const toml::array *array = node.as_array();
        if (!array) Refuse(node, key, shape + ", not " + TypeName(node.type()));
        std::vector<std::vector<uint32_t>> dies;
        for (const toml::node &die : *array) {
            const std::string which = "die " + std::to_string(dies.size());
            const toml::array *members = die.as_array();
            if (!members) Refuse(die, key, which + ": an array of its processors, not " + TypeName(die.type()));
            std::vector<uint32_t> &processors = dies.emplace_back();
            for (const toml::node &p : *members) {
                const auto *value = p.as_integer();
                if (!value) Refuse(p, key, which + ": a processor's number, not " + TypeName(p.type()));
                if (value->get() < 0 || value->get() >= int64_t{kMostDieProcessors})
                    Refuse(p, key, which + ": processor " + std::to_string(value->get()) + " out of range " +
                                       Bounds(0, kMostDieProcessors - 1));
                processors.push_back(static_cast<uint32_t>(value->get()));
            }
        }
        return dies;
    }

    // A table of keys ([l1], [core]): its own row set, then each key's. A level's geometry and cycles are
    // read together, once the table has been.
    void Table(const Key &row, const toml::key &key, const toml::node &node, MachineConfig &machine,
               std::vector<const toml::node *> &at) const {
        const std::string name(key.str());
        const toml::table *table = node.as_table();
        if (!table) Refuse(node, name, "a table ([" + name + "]), not " + TypeName(node.type()));
        const bool level = row.type == ValueType::kLevel;
        const toml::node *fields[4] = {};  // a level's size, line, ways, cycles
        std::vector<std::pair<const Key *, KeyValue>> values;
        for (const auto &[field_key, field] : *table) {
            const std::string field_name(field_key.str()), full = name + "." + field_name;
            const Key *of = field_name.empty() ? nullptr : FindKey(name, field_name);
            if (!of) Unknown(field_key, field, full, level ? Hint(field_name, name == "l3") : "");
            if (of->type == ValueType::kLevelField) {
                fields[std::find(kFields, std::end(kFields), field_name) - kFields] = &field;
                continue;
            }
            values.emplace_back(of, Value(*of, field, full));
            at[Index(*of)] = &field;
        }
        KeyValue value;
        if (level) value.level = Level(key, fields);
        row.set(machine, value);
        for (const auto &[of, v] : values) of->set(machine, v);
    }

    // The geometry and cycles of a level, from its table's keys (null: not there).
    LevelConfig Level(const toml::key &key, const toml::node *const (&fields)[4]) const {
        const std::string level(key.str());
        // A missing key is named at the table's own line, where it would go.
        for (size_t f = 0; f < 3; ++f)
            if (!fields[f]) Refuse(key.source(), level, std::string("no ") + kFields[f]);
        if (!fields[3]) Refuse(key.source(), level, "no cycles (those an access served by it adds; 0 for none)");
        std::string texts[3];
        uint64_t values[3];
        for (size_t f = 0; f < 3; ++f) values[f] = Field(*fields[f], level + "." + kFields[f], f == 0, texts[f]);
        if (const std::optional<CacheGeometry::Fault> fault = CacheGeometry::Find(values[0], values[1], values[2])) {
            for (size_t f = 0; f < 3; ++f)
                if (fault->field == kFields[f]) Refuse(*fields[f], level + "." + kFields[f], fault->what);
            Refuse(key.source(), level, fault->what);
        }
        LevelConfig config;
        config.geometry.size = values[0];
        config.geometry.line = values[1];
        config.geometry.ways = values[2];
        config.geometry.text = texts[0] + ":" + texts[1] + ":" + texts[2];
        const Key &cycles = *FindKey(level, kFields[3]);
        config.cycles = Integer(*fields[3], level + ".cycles", cycles.lo, cycles.hi);
        return config;
    }

    // A number of cycles in thousandths: an integer, or a floating-point number with at most three decimals.
    uint64_t Millicycles(const toml::node &node, const std::string &key, uint64_t most) const {
        const std::string range = Bounds(0, most);
        if (node.as_integer()) return Integer(node, key, 0, most) * 1000;
        const auto *value = node.as_floating_point();
        if (!value) Refuse(node, key, "a number of cycles " + range + ", not " + TypeName(node.type()));
        const double v = value->get();
        if (!(v >= 0 && v <= static_cast<double>(most))) Refuse(node, key, Shortest(v) + " out of range " + range);
        const double thousandths = v * 1000;
        const auto rounded = static_cast<uint64_t>(thousandths + 0.5);
        if (thousandths - static_cast<double>(rounded) > 1e-6 || static_cast<double>(rounded) - thousandths > 1e-6)
            Refuse(node, key, Shortest(v) + " has more than three decimals (thousandths of a cycle at most)");
        return rounded;
    }

    std::string path_, stem_;  // escaped, for messages and the report
};

}  // namespace

size_t MachineFile::Depth(std::string_view text, size_t *deepest_line) {
    // Outside strings and comments: the open brackets and braces (table headers' included) and the dots of the
    // key being read (since the last '=', ',', bracket, brace or line end). A value's dots (1.5, a time's
    // fraction) count too, one or two: the bound is far above what a machine needs.
    size_t depth = 0, nesting = 0, dots = 0, line = 1;
    char quote = 0;     // the string being read: '"' or '\'', 0 outside
    bool multi = false;  // a multi-line string: """ or '''
    const auto deeper = [&] {
        if (nesting + dots > depth) {
            depth = nesting + dots;
            if (deepest_line) *deepest_line = line;
        }
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') ++line;
        if (quote) {
            if (c == '\\' && quote == '"') ++i;  // an escape: the next byte is the string's
            else if (c == quote && !multi) {
                quote = 0;
            } else if (c == quote) {
                // Three or more ends a multi-line string; up to two of them before the last three are its own.
                size_t run = 1;
                while (i + run < text.size() && text[i + run] == quote) ++run;
                if (run >= 3) quote = 0;
                i += run - 1;
            } else if (c == '\n' && !multi) {
                quote = 0;  // an unterminated string: the parser refuses it
                dots = 0;
            }
            continue;
        }
        switch (c) {
            case '#':
                while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
                break;
            case '"':
            case '\'':
                quote = c;
                multi = text.substr(i, 3) == std::string(3, c);
                if (multi) i += 2;
                break;
            case '[':
            case '{':
                ++nesting;
                dots = 0;
                deeper();
                break;
            case ']':
            case '}':
                if (nesting) --nesting;
                dots = 0;
                break;
            case '.':
                ++dots;
                deeper();
                break;
            case '=':
            case ',':
            case '\n': dots = 0; break;
            default: break;
        }
    }
    return depth;
}

MachineConfig MachineFile::Parse(std::string_view text, const std::string &path) {
    size_t line = 0;
    if (Depth(text, &line) > kMostDepth)
        throw SimError(Escaped(path) + ":" + std::to_string(line) + ": keys or values nested deeper than " +
                       std::to_string(kMostDepth) + " levels (dotted keys, tables, arrays and inline tables together)");
    toml::table root;
    try {
        root = toml::parse(text, std::string_view(path));
    } catch (const toml::parse_error &e) {
        throw SimError(Escaped(path) + ":" + std::to_string(e.source().begin.line) + ": " +
                       Escaped(std::string(e.description())));
    }
    return Reader(path).Machine(root);
}

MachineConfig MachineFile::Read(const std::string &path) {
    const std::string shown = Escaped(path);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw SimError("cannot read the machine file " + shown + ": " + strerror(errno));
    // Read no further than the bound, whatever the file is (a device without end, a pipe).
    const std::string too_large = "the machine file " + shown + " is larger than " +
                                  std::to_string(kMostBytes >> 10) + " KiB (a machine needs a few lines)";
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMostBytes) {
        close(fd);
        throw SimError(too_large);
    }
    std::string text(kMostBytes + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int cause = errno;
            close(fd);
            throw SimError("cannot read the machine file " + shown + ": " + strerror(cause));
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got > kMostBytes) throw SimError(too_large);
    text.resize(got);
    return Parse(text, path);
}

std::string MachineFile::Locate(const std::string &name, const std::vector<std::string> &folders) {
    std::error_code error;
    if (name.find('/') != std::string::npos || std::filesystem::is_regular_file(name, error)) return name;
    std::string looked;
    for (const std::string &folder : folders) {
        const std::string path = folder + "/" + name + ".toml";
        if (std::filesystem::is_regular_file(path, error)) return path;
        looked += (looked.empty() ? "" : " or ") + folder;
    }
    throw SimError("--machine: no machine '" + Escaped(name) + "': no such file, nor " + Escaped(name) + ".toml in " +
                   (looked.empty() ? "any folder" : Escaped(looked)));
}

std::vector<std::string> MachineFile::ShippedFolders() {
    std::vector<std::string> folders = {ZAVI_MACHINES_SOURCE_DIR};
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error)
        folders.push_back((self.parent_path() / ZAVI_MACHINES_INSTALLED_FROM_BINARY).lexically_normal().string());
    return folders;
}
