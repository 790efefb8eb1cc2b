// The keys and options declared once: each row's range refused alike in a
// machine file and as an option, an option over a file's value whatever
// their order, --without for each mechanism (on a machine that has it and
// on one that does not), the usage text made from the rows, and
// docs/machine-files.md's tables, which must be exactly the rows'.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "doc_tables.h"
#include "temp_folder.h"
#include "support/error.h"
#include "machine/keys.h"
#include "machine/machine_file.h"
#include "machine/options.h"

namespace {

// The words as a command line, an image after them unless `image` is false.
SimOptions Parse(std::vector<std::string> words, bool image = true) {
    words.insert(words.begin(), "zavi-sim");
    if (image) words.push_back("image");
    std::vector<const char *> argv;
    for (const std::string &w : words) argv.push_back(w.c_str());
    return ParseOptions(static_cast<int>(argv.size()), argv.data());
}

template <typename Read>
std::string Refusal(Read read) {
    try {
        read();
    } catch (const SimError &e) {
        return e.what();
    }
    return "(accepted)";
}

// The values of a machine, in one line a failure shows whole (MemoryConfig's == compares every one).
std::string Describe(const MachineConfig &m) {
    std::ostringstream out;
    const auto level = [&out](const char *name, const std::optional<LevelConfig> &l) {
        out << " " << name << "=";
        if (!l) return void(out << "-");
        out << l->geometry.size << ":" << l->geometry.line << ":" << l->geometry.ways << ":" << l->cycles << " bw "
            << l->bandwidth << " prefetch " << PrefetchConfig::Name(l->prefetch.kind) << "/" << l->prefetch.degree
            << "/" << l->prefetch.distance << " dies";
        for (const std::vector<uint32_t> &die : l->dies) out << " " << die.size();
    };
    level("l1", m.memory.l1);
    level("l2", m.memory.l2);
    level("l3", m.memory.l3);
    const auto optional = [](const auto &v) { return v ? std::to_string(*v) : std::string("-"); };
    out << " memory " << m.memory.memory_cycles << " transfer " << optional(m.memory.transfer_cycles) << " upgrade "
        << m.memory.upgrade_cycles << " bandwidth " << m.memory.memory_bandwidth << " cross-die "
        << optional(m.memory.cross_die_cycles) << " contention " << m.memory.line_contention << " fair "
        << m.memory.fair_bandwidth << " name " << m.memory.name << " processors " << optional(m.machine_processors)
        << " mhz " << optional(m.mhz) << " core ";
    if (m.core)
        out << m.core->width << "/" << m.core->fp_add_millicycles << "/" << m.core->fp_multiply_millicycles << "/"
            << m.core->fp_divide_millicycles << "/" << m.core->window << "/" << m.core->outstanding_misses << "/"
            << m.core->store_buffer;
    else
        out << "-";
    return out.str();
}

class KeysTest : public testing::Test {
protected:
    std::string Write(const std::string &text) const { return folder_.Write("m.toml", text); }

    TempFolder folder_{"keys_gtest"};
};

// A machine that has every table a key may be in.
const char *const kTables = "[l1]\nsize = \"32K\"\nline = 64\nways = 8\ncycles = 0\n"
                            "[l2]\nsize = \"1M\"\nline = 64\nways = 16\ncycles = 9\n"
                            "[l3]\nsize = \"8M\"\nline = 64\nways = 16\ncycles = 40\n"
                            "[core]\n";

// `key = value` where the key stands in that machine: at the top, or as its table's first key; the dies that
// cross-die cycles need with them.
std::string WithKey(const Key &key, const std::string &value) {
    std::string text = kTables;
    if (key.Name() == "cross-die-cycles") text.insert(text.find("[core]"), "dies = [[0], [1]]\n");
    const std::string line = std::string(key.name) + " = " + value + "\n";
    if (!*key.table) return line + text;
    const std::string header = std::string("[") + key.table + "]\n";
    return text.insert(text.find(header) + header.size(), line);
}

// A value of the key as a file writes it and as its option's word, and what that reads as: the lowest
// (`other` false) or the next.
struct Sample {
    std::string in_file, as_option;
    uint64_t number;
};
Sample ValueOf(const Key &key, bool other) {
    if (key.type == ValueType::kChoice)
        return {std::string("\"") + key.choices[other ? 1 : 0] + "\"", key.choices[other ? 1 : 0], other};
    if (key.type == ValueType::kSwitch) return {other ? "true" : "false", other ? "on" : "off", other};
    const std::string n = std::to_string(key.lo + other);
    return {n, n, key.lo + other};
}

// The line the key stands on in WithKey's text.
size_t LineOf(const Key &key) {
    const std::string text = WithKey(key, "0");
    const size_t at = text.find(std::string(key.name) + " = ");
    return static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n')) + 1;
}

TEST_F(KeysTest, EachRowsRangeIsRefusedInTheFileAndAsItsOption) {
    size_t file_rows = 0, option_rows = 0;
    for (const Key &key : Keys()) {
        if (key.type != ValueType::kCount && key.type != ValueType::kMillicycles && key.type != ValueType::kChoice &&
            key.type != ValueType::kSwitch)
            continue;
        SCOPED_TRACE(key.Name());
        const std::string bounds = "(" + std::to_string(key.lo) + " to " + std::to_string(key.hi) + ")";
        std::vector<std::pair<std::string, std::string>> bad;  // a value in the file's words and the option's
        std::string file_refusal, option_refusal;
        const std::string past = std::to_string(key.hi + 1);
        if (key.type == ValueType::kChoice) {
            std::string file_list, option_list;
            for (const char *c : key.choices) {
                file_list += (file_list.empty() ? "\"" : ", \"") + std::string(c) + "\"";
                option_list += (option_list.empty() ? "" : ", ") + std::string(c);
            }
            bad = {{"\"bogus\"", "bogus"}};
            file_refusal = "'bogus' is none of " + file_list;
            option_refusal = " needs one of " + option_list + ", not 'bogus'";
        } else if (key.type == ValueType::kSwitch) {
            bad = {{"1", "yes"}};
            file_refusal = "a boolean (true or false), not an integer";
            option_refusal = " needs on or off, not 'yes'";
        } else {
            bad = {{past, past}};
            file_refusal = past + " out of range " + bounds;
            option_refusal = ": " + past + " out of range " + bounds;
        }
        for (const auto &values : bad) {
            // Named copies, not structured bindings: clang 14's lambdas cannot capture those.
            const std::string in_file = values.first, as_option = values.second;
            if (key.in_file()) {
                const std::string path = Write(WithKey(key, in_file));
                EXPECT_EQ(Refusal([&] { MachineFile::Read(path); }),
                          path + ":" + std::to_string(LineOf(key)) + ": " + key.Name() + ": " + file_refusal);
                ++file_rows;
            }
            if (key.option) {
                EXPECT_EQ(Refusal([&] { Parse({key.option, as_option}); }), key.option + option_refusal);
                ++option_rows;
            }
        }
        // The bounds themselves are taken.
        for (const uint64_t edge : {key.lo, key.hi}) {
            if (key.type != ValueType::kCount) break;
            const std::string n = std::to_string(edge);
            if (key.in_file()) {
                EXPECT_EQ(Refusal([&] { MachineFile::Read(Write(WithKey(key, n))); }).find("range"), std::string::npos);
            }
            if (key.option) {
                EXPECT_EQ(Refusal([&] { Parse({key.option, n}); }).find("range"), std::string::npos);
            }
        }
    }
    EXPECT_GE(file_rows, 20u);
    EXPECT_GE(option_rows, 15u);
}

// For every key a file and an option both give: the file's value alone, the option's over it before or after
// --machine, and the option alone (over no file: the machine's default).
TEST_F(KeysTest, AnOptionOverridesTheFilesValueWhateverTheirOrder) {
    size_t rows = 0;
    for (const Key &key : Keys()) {
        if (!key.in_file() || !key.option || !key.machine() || key.type == ValueType::kLevel) continue;
        SCOPED_TRACE(key.Name());
        const std::string path = Write(WithKey(key, ValueOf(key, false).in_file));
        const std::string given = ValueOf(key, true).as_option;
        const MachineConfig file = Parse({"--machine", path}).machine;
        MachineConfig expected = MachineFile::Read(path);
        KeyValue value;
        value.number = ValueOf(key, true).number;
        key.set(expected, value);
        EXPECT_FALSE(file.memory == expected.memory && Describe(file) == Describe(expected));
        for (const MachineConfig &over : {Parse({"--machine", path, key.option, given}).machine,
                                          Parse({key.option, given, "--machine", path}).machine}) {
            EXPECT_EQ(Describe(over), Describe(expected));
            EXPECT_TRUE(over.memory == expected.memory);
        }
        ++rows;
    }
    EXPECT_GE(rows, 12u);
    // The guest's processors and clock are also the run's.
    const std::string path = Write("processors = 8\nmhz = 250\n");
    const SimOptions file = Parse({"--machine", path}), over = Parse({"--cpus", "3", "--machine", path, "--mhz", "7"});
    EXPECT_EQ(file.guest_cpus, 8);
    EXPECT_EQ(file.mhz, 250u);
    EXPECT_EQ(over.guest_cpus, 3);
    EXPECT_EQ(over.mhz, 7u);
}

// --without over a machine: the mechanism's keys at their off values, every other value as it was; a
// mechanism the machine lacks changes nothing.
TEST(Without, EachMechanismIsTurnedOffOverTheMachine) {
    const struct {
        std::vector<std::string> words;
        std::function<void(MachineConfig &)> off;  // what turning it off changes of the machine alone
    } cases[] = {
        {{"--machine", "host", "--without", "core"}, [](MachineConfig &m) { m.core.reset(); }},
        {{"--machine", "host", "--without", "dies"},
         [](MachineConfig &m) {
             m.memory.l3->dies.clear();
             m.memory.cross_die_cycles.reset();
         }},
        {{"--machine", "host", "--without", "line-contention"},
         [](MachineConfig &m) { m.memory.line_contention = false; }},
        {{"--without", "prefetch", "--machine", "host"},
         [](MachineConfig &m) { m.memory.l1->prefetch.kind = m.memory.l2->prefetch.kind = PrefetchKind::kNone; }},
        {{"--machine", "host", "--without", "bandwidth-sharing"},
         [](MachineConfig &m) { m.memory.fair_bandwidth = false; }},
        {{"--machine", "host", "--without", "core", "--without", "dies", "--without", "core"},
         [](MachineConfig &m) {
             m.core.reset();
             m.memory.l3->dies.clear();
             m.memory.cross_die_cycles.reset();
         }},
        // Machines without the mechanism: the same machine.
        {{"--machine", "smp-bus", "--without", "dies"}, [](MachineConfig &) {}},
        {{"--machine", "smp-bus", "--without", "core", "--without", "prefetch"}, [](MachineConfig &) {}},
        {{"--machine", "ideal", "--without", "prefetch", "--without", "line-contention"}, [](MachineConfig &) {}},
        {{"--without", "bandwidth-sharing"}, [](MachineConfig &) {}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> plain;  // the same words without --without
        for (size_t k = 0; k < c.words.size(); ++k)
            if (c.words[k] == "--without") ++k;
            else plain.push_back(c.words[k]);
        MachineConfig expected = Parse(plain).machine;
        c.off(expected);
        const SimOptions options = Parse(c.words);
        EXPECT_EQ(Describe(options.machine), Describe(expected)) << c.words[1] << " " << c.words.back();
        EXPECT_TRUE(options.machine.memory == expected.memory) << c.words[1] << " " << c.words.back();
        EXPECT_NO_THROW(options.machine.Check());
    }
    // The options the host's mechanisms are turned off by give the same machine.
    EXPECT_TRUE(Parse({"--machine", "host", "--without", "prefetch"}).machine.memory ==
                Parse({"--machine", "host", "--l1-prefetch", "none", "--l2-prefetch", "none"}).machine.memory);
}

TEST(Without, AnUnknownMechanismOrAnOptionOfTheOneTurnedOffIsRefused) {
    EXPECT_EQ(Refusal([] { Parse({"--without", "caches"}); }),
              "--without needs one of core, dies, line-contention, prefetch, bandwidth-sharing, set-conflicts, "
              "scattered-pages, not 'caches'");
    EXPECT_EQ(Refusal([] { Parse({"--without"}, false); }),
              "--without needs one of core, dies, line-contention, prefetch, bandwidth-sharing, set-conflicts, "
              "scattered-pages");
    EXPECT_EQ(Refusal([] { Parse({"--machine", "host", "--without", "prefetch", "--l2-prefetch", "stream"}); }),
              "--l2-prefetch sets what --without prefetch turns off: give one of them");
    EXPECT_EQ(Refusal([] { Parse({"--cross-die-cycles", "9", "--machine", "host", "--without", "dies"}); }),
              "--cross-die-cycles sets what --without dies turns off: give one of them");
    // What it turns off is in the run's description, as every option is.
    EXPECT_EQ(Parse({"--machine", "host", "--without", "core"}).given,
              (std::vector<std::string>{"--machine", "host", "--without", "core"}));
}

// The text of the usage, as PrintUsage writes it.
std::string Usage() {
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    PrintUsage(out);
    fclose(out);
    std::string usage(text, size);
    free(text);
    return usage;
}

TEST(Keys, EachOptionIsInTheUsageOnceWithItsValue) {
    const std::string usage = Usage();
    std::set<std::string> options, keys;
    for (const Key &key : Keys()) {
        SCOPED_TRACE(key.Name());
        if (key.in_file()) {
            EXPECT_TRUE(keys.insert(key.Name()).second);
        }
        if (!key.option) continue;
        EXPECT_TRUE(options.insert(key.option).second);
        EXPECT_TRUE(key.machine() || key.run || key.alias_of);
        EXPECT_NE(key.usage, nullptr);
        // At a line's start, or after the option it is named with.
        const std::string head = key.Head();
        const size_t at = usage.find(head + (*key.usage ? "  " : ", "));
        ASSERT_NE(at, std::string::npos) << usage;
        EXPECT_TRUE(usage.compare(at - 3, 3, "\n  ") == 0 || usage.compare(at - 2, 2, ", ") == 0);
        EXPECT_EQ(usage.find(head + (*key.usage ? "  " : ", "), at + 1), std::string::npos);
    }
    for (const MechanismSpec &m : Mechanisms()) EXPECT_NE(usage.find(m.name), std::string::npos) << m.name;
    EXPECT_EQ(usage.rfind("Usage: zavi-sim [options] IMAGE", 0), 0u);
    // Its layout: each text from the 25th column, continued there; a long head two spaces before it; options
    // named together; a choice named as one value listed after its text.
    for (const char *lines : {
             "\n  --quantum N           cycles a process runs before the next one does: its instructions,\n"
             "                        and the cycles its memory accesses add (10000; at most 819200\n"
             "                        with a bounded bandwidth, whose windows reach twice as far)\n",
             "\n  --l1 SIZE:LINE:WAYS:CYCLES  a data cache per processor and the cycles a hit in it adds,\n"
             "                        e.g. 32K:64:8:0\n",
             "\n  --l1-prefetch none|next-line, --l2-prefetch none|next-line|stream  the level's\n",
             "\n  --line-contention on|off  requests for one line served one after another (off)\n",
             "\n                        MECHANISM: core, dies, line-contention, prefetch, bandwidth-sharing, "
             "set-conflicts, scattered-pages\n",
             "\n  -h, --help            this text\n"
             "The program sees the variables ZAVI_1 and ZAVI_2 of this environment (its marks), and nothing\n"
             "else of it: no other variable moves its figures.\n",
             "\nThe memory system (no cache unless asked for; sizes with K, M or G):\n  --machine FILE        a machine",
         })
        EXPECT_NE(usage.find(lines), std::string::npos) << lines;
}

// The defaults the usage text names are the run's own: each written once in SimOptions, and the text held
// to them here.
TEST(Keys, TheUsagesDefaultsAreTheRunsDefaults) {
    const SimOptions defaults;
    const std::pair<const char *, uint64_t> cases[] = {
        {"--quantum", defaults.quantum},
        {"--mhz", defaults.mhz},
        {"--livelock-cycles", defaults.livelock_cycles},
        {"--memory-limit", defaults.memory_limit},
        {"--cpus", static_cast<uint64_t>(defaults.guest_cpus)},
        {"--trace-resolution", defaults.trace_resolution},
        {"--trace-cap", defaults.trace_cap},
    };
    for (const auto &[option, value] : cases) {
        SCOPED_TRACE(option);
        const Key *key = FindOption(option);
        ASSERT_NE(key, nullptr);
        ASSERT_NE(key->usage, nullptr);
        const std::string usage = key->usage;
        const size_t close = usage.rfind(')'), open = usage.rfind('(', close);
        ASSERT_NE(open, std::string::npos);
        // The number that opens the parenthesis ("(100000000: a second at 100 MHz)").
        const std::string named = usage.substr(open + 1, close - open - 1);
        EXPECT_EQ(named.substr(0, named.find_first_not_of("0123456789")), std::to_string(value)) << usage;
    }
}

TEST(Keys, EachMechanismHasKeysAndEachOffValueIsOneOfTheKeysValues) {
    for (size_t m = 0; m < Mechanisms().size(); ++m) {
        size_t rows = 0;
        for (const Key &key : Keys()) {
            if (static_cast<size_t>(key.mechanism) != m + 1) continue;
            ++rows;
            EXPECT_TRUE(key.machine()) << key.Name();
            if (!key.off) continue;
            bool found = key.type == ValueType::kSwitch && (!strcmp(key.off, "on") || !strcmp(key.off, "off"));
            if (key.type == ValueType::kCount) {
                char *end = nullptr;
                const uint64_t n = strtoull(key.off, &end, 10);
                found = *key.off && !*end && n >= key.lo && n <= key.hi;
            }
            for (const char *choice : key.choices) found |= !strcmp(choice, key.off);
            EXPECT_TRUE(found) << key.Name() << " = " << key.off;
        }
        EXPECT_GT(rows, 0u) << Mechanisms()[m].name;
    }
    EXPECT_EQ(MechanismNames().size(), Mechanisms().size());
}

TEST(Keys, TheDocumentationListsExactlyTheDeclaredKeys) {
    const std::string doc = SourceFile("docs/machine-files.md");
    ASSERT_FALSE(doc.empty()) << "docs/machine-files.md";
    // On a failure, the tables below are what the documentation must hold.
    EXPECT_EQ(Between(doc, "the top level's keys"), KeysMarkdown({""}));
    EXPECT_EQ(Between(doc, "the levels' keys"), KeysMarkdown({"l1", "l2", "l3"}));
    EXPECT_EQ(Between(doc, "the core's keys"), KeysMarkdown({"core"}));
    EXPECT_EQ(Between(doc, "the mechanisms"), MechanismsMarkdown());
    // Those tables are every table a key is in: none is left out of the documentation.
    const std::set<std::string> documented = {"", "l1", "l2", "l3", "core"};
    for (const Key &key : Keys()) {
        if (key.in_file()) {
            EXPECT_TRUE(documented.count(key.table)) << key.Name();
        }
    }
}

}  // namespace
