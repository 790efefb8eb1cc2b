// Machine files alone: small files written to a temporary folder, read right
// or refused with the file, the line and the key; every file the source tree
// ships; how a --machine value finds its file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "temp_folder.h"
#include "support/error.h"
#include "machine/machine_file.h"

namespace {

namespace fs = std::filesystem;

// Google Test builds a new fixture for each test, so every test has a folder of its own and the
// files of one cannot be found by another. A test goes through Write to get a path for
// MachineFile::Read, or through Refusal when the message is what matters.
class MachineFileTest : public testing::Test {
protected:
    // The name may contain a folder, as in "a/one.toml", which the test creates first. Writing a
    // name again replaces the file, and the loops over rows depend on that.
    std::string Write(const std::string &name, const std::string &text) const { return temp_.Write(name, text); }
    // What reading `text` is refused with, or "(accepted)".
    std::string Refusal(const std::string &name, const std::string &text) const {
        // The configuration read is dropped, as only the refusal is of interest. An exception of
        // another type is not caught here and fails the test, so a parser's own exception that
        // slipped through would be noticed.
        try {
            MachineFile::Read(Write(name, text));
        } catch (const SimError &e) {
            return e.what();
        }
        // No refusal reads like this, since each begins with a path or with "cannot read", so an
        // accepted file cannot pass for an expected message.
        return "(accepted)";
    }

    // Must stay declared before folder_, which refers to the path inside it: members are
    // initialised in the order of their declaration.
    TempFolder temp_{"machine_file_gtest"};
    const fs::path &folder_ = temp_.path();
};

TEST_F(MachineFileTest, AFullFileIsReadRight) {
    // Keys above the first table header belong to the machine as a whole. TOML gives every key
    // after a header to that table, so a top-level key moved below [l1] would be read as one of
    // l1's.
    const MachineConfig m = MachineFile::Read(Write("host.toml", R"(# every key
description = "a test machine"
processors = 12
mhz = 2400
memory-cycles = 200
transfer-cycles = 90
upgrade-cycles = 30
memory-bandwidth = 40

[l1]
size = "32K"
line = 64
ways = 8
cycles = 4

[l2]
size = 1048576
line = 64
ways = 16
cycles = 14

[l3]
size = "16M"
line = 64
ways = 16
cycles = 50
bandwidth = 200

[core]
width = 6
fp-add-cycles = 0.5
fp-multiply-cycles = 1
fp-divide-cycles = 4.25
window = 320
outstanding-misses = 20
store-buffer = 64
)"));
    EXPECT_EQ(m.description, "a test machine");
    EXPECT_EQ(m.machine_processors, 12);
    EXPECT_EQ(m.mhz, 2400u);
    // The name is not a key in the file; it is the file's name without its extension, host.toml
    // giving "host".
    EXPECT_EQ(m.memory.name, "host");
    EXPECT_EQ(m.memory.memory_cycles, 200u);
    EXPECT_EQ(m.memory.transfer_cycles, 90u);
    EXPECT_EQ(m.memory.upgrade_cycles, 30u);
    EXPECT_EQ(m.memory.memory_bandwidth, 40u);
    // Holds a reference to the level inside m, so m must outlive the table. The text is the
    // geometry as SIZE:LINE:WAYS.
    struct Level {
        const std::optional<LevelConfig> &level;
        uint64_t size, line, ways, cycles, bandwidth;
        std::string text;
    };
    // The size keeps its spelling in the text: "32K" stays 32K, while the integer 1048576 appears
    // in digits. Only l3 may have a bandwidth, so the other two levels expect 0.
    const Level levels[] = {{m.memory.l1, 32768, 64, 8, 4, 0, "32K:64:8"},
                            {m.memory.l2, 1048576, 64, 16, 14, 0, "1048576:64:16"},
                            {m.memory.l3, 16u << 20, 64, 16, 50, 200, "16M:64:16"}};
    for (const Level &l : levels) {
        // Fatal, because the lines below dereference the optional and an empty one has no value to
        // read.
        ASSERT_TRUE(l.level.has_value()) << l.text;
        EXPECT_EQ(l.level->geometry.size, l.size) << l.text;
        EXPECT_EQ(l.level->geometry.line, l.line) << l.text;
        EXPECT_EQ(l.level->geometry.ways, l.ways) << l.text;
        EXPECT_EQ(l.level->geometry.text, l.text);
        EXPECT_EQ(l.level->cycles, l.cycles) << l.text;
        EXPECT_EQ(l.level->bandwidth, l.bandwidth) << l.text;
    }
    ASSERT_TRUE(m.core.has_value());
    const CoreConfig &core = *m.core;
    EXPECT_EQ(core.width, 6u);
    // Fractions of a cycle are held as whole thousandths: 0.5 becomes 500 and 4.25 becomes 4250.
    // The integer 1 is accepted where a fraction may stand and becomes 1000.
    EXPECT_EQ(core.fp_add_millicycles, 500u);
    EXPECT_EQ(core.fp_multiply_millicycles, 1000u);
    EXPECT_EQ(core.fp_divide_millicycles, 4250u);
    EXPECT_EQ(core.window, 320u);
    EXPECT_EQ(core.outstanding_misses, 20u);
    EXPECT_EQ(core.store_buffer, 64u);
    // Reading and checking are separate steps: Read refuses bad keys and values, and Check judges
    // the finished configuration, as it does for one built in code.
    EXPECT_NO_THROW(m.Check());
}

TEST_F(MachineFileTest, ACoreTableOfNoKeysIsACoreOfOneInstructionACycleThatWaitsForEachMiss) {
    // The header [core] alone turns the core's model on, with no key below it. The [l1] table is
    // there because a core has to have caches.
    const MachineConfig m = MachineFile::Read(Write("m.toml", "[l1]\nsize = 1024\nline = 64\nways = 4\ncycles = 0\n[core]\n"));
    ASSERT_TRUE(m.core.has_value());
    // The defaults of an empty table: one instruction a cycle, no window, one outstanding miss, no
    // store buffer and no added cycles for a divide.
    EXPECT_EQ(m.core->width, 1u);
    EXPECT_EQ(m.core->window, 0u);
    EXPECT_EQ(m.core->outstanding_misses, 1u);
    EXPECT_EQ(m.core->store_buffer, 0u);
    EXPECT_EQ(m.core->fp_divide_millicycles, 0u);
    // A core needs the caches it times its accesses by.
    MachineConfig bare;
    bare.core = CoreConfig{};
    EXPECT_THROW(bare.Check(), SimError);
}

TEST_F(MachineFileTest, ThePrefetchersAndTheBandwidthsSharingAreReadOrLeftAsBefore) {
    // Each %s stands at the end of its table, so the keys put there belong to l1 and to l2
    // respectively. With both left empty the text is a plain two-level machine.
    const std::string levels = "[l1]\nsize = \"32K\"\nline = 64\nways = 8\ncycles = 0\n%s"
                               "[l2]\nsize = \"1M\"\nline = 64\nways = 8\ncycles = 9\n%s";
    const auto file = [&levels](const std::string &top, const std::string &l1, const std::string &l2) {
        // The top-level keys have to come before the first header to be read as the machine's own.
        std::string text = top + levels;
        text.replace(text.find("%s"), 2, l1);
        // The first marker is already gone, so the same search now finds l2's. This holds as long
        // as the text given for l1 contains no %s itself.
        text.replace(text.find("%s"), 2, l2);
        return text;
    };
    const MachineConfig plain = MachineFile::Read(Write("plain.toml", file("", "", "")));
    // Without the keys, both prefetchers are off and the bandwidth is not shared fairly.
    EXPECT_FALSE(plain.memory.l1->prefetch.on() || plain.memory.l2->prefetch.on() || plain.memory.fair_bandwidth);
    const MachineConfig m = MachineFile::Read(Write(
        "m.toml", file("bandwidth-sharing = \"fair\"\n", "prefetch = \"next-line\"\nprefetch-degree = 2\n",
                       "prefetch = \"stream\"\nprefetch-degree = 4\nprefetch-distance = 32\n")));
    EXPECT_TRUE(m.memory.fair_bandwidth);
    EXPECT_EQ(m.memory.l1->prefetch.kind, PrefetchKind::kNextLine);
    EXPECT_EQ(m.memory.l1->prefetch.degree, 2u);
    EXPECT_EQ(m.memory.l2->prefetch.kind, PrefetchKind::kStream);
    EXPECT_EQ(m.memory.l2->prefetch.degree, 4u);
    EXPECT_EQ(m.memory.l2->prefetch.distance, 32u);
    // Spelling out the defaults, "first-come" and "none", must give the same as leaving them out.
    // The next-line prefetcher on l2 shows that this level takes that kind as well as the stream.
    const MachineConfig first = MachineFile::Read(
        Write("f.toml", file("bandwidth-sharing = \"first-come\"\n", "prefetch = \"none\"\n", "prefetch = \"next-line\"\n")));
    EXPECT_FALSE(first.memory.fair_bandwidth || first.memory.l1->prefetch.on());
    EXPECT_EQ(first.memory.l2->prefetch.kind, PrefetchKind::kNextLine);
}

TEST_F(MachineFileTest, WhatAFileLeavesOutStaysUnset) {
    // A file with nothing but a comment is valid; the levels and the core are simply absent.
    const MachineConfig m = MachineFile::Read(Write("empty.toml", "# nothing\n"));
    // An optional without a value tells "not given" from a zero that was written, so code that
    // fills in its own setting can see the difference. The memory's cycles are a plain number
    // instead and start at 0.
    EXPECT_FALSE(m.machine_processors.has_value());
    EXPECT_FALSE(m.mhz.has_value());
    EXPECT_FALSE(m.memory.cached());
    EXPECT_FALSE(m.memory.l2 || m.memory.l3);
    EXPECT_FALSE(m.memory.transfer_cycles.has_value());
    EXPECT_FALSE(m.core.has_value());
    EXPECT_EQ(m.memory.memory_cycles, 0u);
    EXPECT_EQ(m.memory.name, "empty");
    EXPECT_FALSE(m.memory.cross_die_cycles.has_value());
    EXPECT_FALSE(m.memory.line_contention);
}

TEST_F(MachineFileTest, DiesCrossDieCyclesAndLineContentionAreRead) {
    // The map spreads over two lines, as TOML allows inside an array, and names processors 0 to 4
    // once each, which matches processors = 5.
    const MachineConfig m = MachineFile::Read(Write("dies.toml", R"(processors = 5
cross-die-cycles = 460
line-contention = true
[l1]
size = "32K"
line = 64
ways = 8
cycles = 0
[l3]
size = "8M"
line = 64
ways = 16
cycles = 40
dies = [[0, 1, 4],
        [3, 2]]
)"));
    ASSERT_TRUE(m.memory.l3.has_value());
    // The dies and their processors keep the file's order: the second die stays {3, 2} and is not
    // sorted.
    EXPECT_EQ(m.memory.l3->dies, (std::vector<std::vector<uint32_t>>{{0, 1, 4}, {3, 2}}));
    EXPECT_EQ(m.memory.cross_die_cycles, 460u);
    EXPECT_EQ(m.memory.cross_die(), 460u);
    EXPECT_TRUE(m.memory.line_contention);
    EXPECT_NO_THROW(m.Check());
    // A written false must read as false, so the key's value decides and not its mere presence.
    const MachineConfig off = MachineFile::Read(Write("off.toml", "line-contention = false\n"));
    EXPECT_FALSE(off.memory.line_contention);
}

TEST_F(MachineFileTest, TheSizeIsAStringWithKOrMOrAnIntegerOfBytes) {
    // K and M are powers of 1024 in either case, and a string without a suffix counts bytes, as an
    // integer does. With 64-byte lines and 4 ways a set takes 256 bytes, so every size here gives
    // a power of two of sets, from 16 for 4096 to 8192 for 2M; another size must do so too or the
    // file is refused.
    const struct {
        std::string size;
        uint64_t bytes;
    } rows[] = {{"\"32K\"", 32768}, {"\"32k\"", 32768}, {"\"2M\"", 2u << 20}, {"\"4096\"", 4096}, {"65536", 65536}};
    for (const auto &row : rows) {
        const MachineConfig m =
            MachineFile::Read(Write("m.toml", "[l1]\nsize = " + row.size + "\nline = 64\nways = 4\ncycles = 0\n"));
        ASSERT_TRUE(m.memory.l1.has_value()) << row.size;
        EXPECT_EQ(m.memory.l1->geometry.size, row.bytes) << row.size;
    }
}

TEST_F(MachineFileTest, EachRefusalNamesTheFileTheLineAndTheKey) {
    const std::string level = "[l1]\nsize = \"32K\"\nline = 64\nways = 8\ncycles = 0\n";
    // A key that is absent has no line of its own, so its refusal gives the table's header, as
    // does a geometry that fails as a whole: 48K / (64 * 8) is 96 sets, no power of two. Values
    // just past a limit fix the limits: width 65 where 64 is the most, and 268435457 ways where 1G
    // / 4 = 268435456.
    const struct {
        std::string text, message;  // the message after "PATH:"
    } rows[] = {
        {"memory-cycles = 10\nfrobs = 3\n", "2: unknown key 'frobs'"},
        {level + "[l2]\nsize = \"256K\"\nline = 64\nwayz = 8\n", "9: unknown key 'l2.wayz'"},
        {"\n[l4]\nsize = 1\n", "2: unknown table 'l4'"},
        {level + "bandwidth = 10\n", "6: unknown key 'l1.bandwidth' (only the shared [l3] has a bandwidth)"},
        {"mhz = \"fast\"\n", "1: mhz: an integer (1 to 1000000), not a string"},
        {"mhz = 0\n", "1: mhz: 0 out of range (1 to 1000000)"},
        {"processors = 1025\n", "1: processors: 1025 out of range (1 to 1024)"},
        {"processors = 2.5\n", "1: processors: an integer (1 to 1024), not a floating-point number"},
        {"\nmemory-cycles = 1000001\n", "2: memory-cycles: 1000001 out of range (0 to 1000000)"},
        {"transfer-cycles = -1\n", "1: transfer-cycles: -1 out of range (0 to 1000000)"},
        {"upgrade-cycles = true\n", "1: upgrade-cycles: an integer (0 to 1000000), not a boolean"},
        {"memory-bandwidth = [1]\n", "1: memory-bandwidth: an integer (0 to 1000000), not an array"},
        {"description = 3\n", "1: description: a string, not an integer"},
        {"description = \"\"\"two\nlines\"\"\"\n", "1: description: one line, not several"},
        {"l1 = 5\n", "1: l1: a table ([l1]), not an integer"},
        {"[[l2]]\nsize = 1\n", "1: l2: a table ([l2]), not an array"},
        {"[l1]\nsize = \"32K\"\nline = 64\ncycles = 0\n", "1: l1: no ways"},
        {"[l1]\nsize = \"32K\"\nline = 64\nways = 8\n",
         "1: l1: no cycles (those an access served by it adds; 0 for none)"},
        {"[l1]\nsize = \"32KB\"\nline = 64\nways = 8\ncycles = 0\n",
         "2: l1.size: size '32KB' is no size (a number, with K, M or G)"},
        {"[l1]\nsize = true\nline = 64\nways = 8\ncycles = 0\n",
         "2: l1.size: a string with K, M or G, or an integer of bytes, not a boolean"},
        {"[l1]\nsize = \"32K\"\nline = \"64\"\nways = 8\ncycles = 0\n", "3: l1.line: an integer, not a string"},
        {"[l1]\nsize = \"32K\"\nline = 64\nways = -8\ncycles = 0\n", "4: l1.ways: -8 is negative"},
        {"[l1]\nsize = \"32K\"\nline = 48\nways = 8\ncycles = 0\n",
         "3: l1.line: the line must be a power of two from 4 to 4096 bytes"},
        {"[l1]\nsize = \"2048M\"\nline = 64\nways = 8\ncycles = 0\n", "2: l1.size: SIZE too large (at most 1G)"},
        {"[l1]\nsize = \"32K\"\nline = 64\nways = 268435457\ncycles = 0\n",
         "4: l1.ways: WAYS too large (at most 268435456, the lines of a 1G cache of 4-byte lines)"},
        {"\n[l1]\nsize = \"48K\"\nline = 64\nways = 8\ncycles = 0\n",
         "2: l1: SIZE / (LINE * WAYS) must be a whole power of two (sets), SIZE at most 1G"},
        {level + "[l3]\nsize = \"8M\"\nline = 64\nways = 16\ncycles = 1000001\n",
         "10: l3.cycles: 1000001 out of range (0 to 1000000)"},
        {level + "[l3]\nsize = \"8M\"\nline = 64\nways = 16\ncycles = 40\nbandwidth = -3\n",
         "11: l3.bandwidth: -3 out of range (0 to 1000000)"},
        {"core = 1\n", "1: core: a table ([core]), not an integer"},
        {"[core]\nwidth = 0\n", "2: core.width: 0 out of range (1 to 64)"},
        {"[core]\nwidth = 65\n", "2: core.width: 65 out of range (1 to 64)"},
        {"[core]\nwindow = 65537\n", "2: core.window: 65537 out of range (0 to 65536)"},
        {"[core]\noutstanding-misses = 0\n", "2: core.outstanding-misses: 0 out of range (1 to 256)"},
        {"[core]\nstore-buffer = -1\n", "2: core.store-buffer: -1 out of range (0 to 4096)"},
        {"[core]\nfp-add-cycles = \"fast\"\n", "2: core.fp-add-cycles: a number of cycles (0 to 1000), not a string"},
        {"[core]\nfp-divide-cycles = 1000.5\n", "2: core.fp-divide-cycles: 1000.5 out of range (0 to 1000)"},
        {"[core]\nfp-multiply-cycles = -0.5\n", "2: core.fp-multiply-cycles: -0.5 out of range (0 to 1000)"},
        {"[core]\nfp-multiply-cycles = 0.0001\n",
         "2: core.fp-multiply-cycles: 0.0001 has more than three decimals (thousandths of a cycle at most)"},
        // Each number as written, however small or large: not 0.000000, not three hundred digits.
        {"[core]\nfp-add-cycles = 1e-7\n",
         "2: core.fp-add-cycles: 1e-07 has more than three decimals (thousandths of a cycle at most)"},
        {"[core]\nfp-add-cycles = 1e300\n", "2: core.fp-add-cycles: 1e+300 out of range (0 to 1000)"},
        {"[core]\nfp-add-cycles = 12.3456789\n",
         "2: core.fp-add-cycles: 12.3456789 has more than three decimals (thousandths of a cycle at most)"},
        {"[core]\nfp-add-cycles = nan\n", "2: core.fp-add-cycles: nan out of range (0 to 1000)"},
        {"[core]\nwidth = 2\nwidht = 4\n", "3: unknown key 'core.widht'"},
        {"bandwidth-sharing = \"fifo\"\n", "1: bandwidth-sharing: 'fifo' is none of \"first-come\", \"fair\""},
        {"bandwidth-sharing = true\n", "1: bandwidth-sharing: one of \"first-come\", \"fair\", not a boolean"},
        {level + "prefetch = \"stream\"\n", "6: l1.prefetch: 'stream' is none of \"none\", \"next-line\""},
        {level + "prefetch = 1\n", "6: l1.prefetch: one of \"none\", \"next-line\", not an integer"},
        {level + "prefetch-degree = 0\n", "6: l1.prefetch-degree: 0 out of range (1 to 64)"},
        {level + "prefetch-distance = 4\n",
         "6: unknown key 'l1.prefetch-distance' (only the [l2]'s stream prefetcher has a distance)"},
        {level + "[l2]\nsize = \"1M\"\nline = 64\nways = 8\ncycles = 9\nprefetch = \"strided\"\n",
         "11: l2.prefetch: 'strided' is none of \"none\", \"next-line\", \"stream\""},
        {level + "[l2]\nsize = \"1M\"\nline = 64\nways = 8\ncycles = 9\nprefetch-distance = 65\n",
         "11: l2.prefetch-distance: 65 out of range (1 to 64)"},
        {level + "[l3]\nsize = \"8M\"\nline = 64\nways = 16\ncycles = 40\nprefetch = \"none\"\n",
         "11: unknown key 'l3.prefetch' (only the private [l1] and [l2] have prefetchers)"},
        {level + "[l2]\nsize = \"8M\"\nline = 64\nways = 16\ncycles = 40\ndies = [[0]]\n",
         "11: unknown key 'l2.dies' (only the shared [l3] has dies)"},
        {"cross-die-cycles = 5\n", "1: cross-die-cycles: no dies to cross (dies = [[...], ...] in [l3])"},
        {"cross-die-cycles = -5\n", "1: cross-die-cycles: -5 out of range (0 to 1000000)"},
        {"line-contention = 1\n", "1: line-contention: a boolean (true or false), not an integer"},
    };
    for (const auto &row : rows) {
        const std::string path = (folder_ / "host.toml").string();
        // The whole message is compared, path and wording included, so changing a message or a
        // limit in the reader means changing its row here.
        EXPECT_EQ(Refusal("host.toml", row.text), path + ":" + row.message) << row.text;
    }
}

// A die map is an array of arrays that names the processors 0 to N - 1 once each (N the machine's processors
// where it gives them): each refusal names the key at the map's line, or the line of the element at fault.
TEST_F(MachineFileTest, ADieMapThatIsNotOneDieForEachProcessorIsRefused) {
    const std::string head = "[l1]\nsize = \"32K\"\nline = 64\nways = 8\ncycles = 0\n"
                             "[l3]\nsize = \"8M\"\nline = 64\nways = 16\ncycles = 40\n";
    std::string many = "[";
    // Builds [[0], [1], ... [32]]: 33 dies of one processor each, one die more than the 32
    // allowed, with no other fault that could be reported first.
    for (int d = 0; d < 33; ++d) many += (d ? ", [" : "[") + std::to_string(d) + "]";
    many += "]";
    const struct {
        std::string before, dies, message;  // the top-level keys before the tables; the message after "PATH:"
    } rows[] = {
        {"", "5", "11: l3.dies: an array of dies, each an array of its processors ([[0, 1], [2, 3]]), not an integer"},
        {"", "[0, 1]", "11: l3.dies: die 0: an array of its processors, not an integer"},
        {"", "[[0], [1, \"2\"]]", "11: l3.dies: die 1: a processor's number, not a string"},
        {"", "[[0, -1]]", "11: l3.dies: die 0: processor -1 out of range (0 to 63)"},
        {"", "[[0, 64]]", "11: l3.dies: die 0: processor 64 out of range (0 to 63)"},
        {"", "[\n[0],\n[1, 2.0]]", "13: l3.dies: die 1: a processor's number, not a floating-point number"},
        {"", "[]", "11: l3.dies: no die (each die the list of its processors: [[0, 1], [2, 3]])"},
        {"", "[[0, 1], []]", "11: l3.dies: die 1 is empty"},
        {"", "[[0, 1], [1, 2]]", "11: l3.dies: processor 1 is on two dies (0 and 1)"},
        {"", "[[0, 0]]", "11: l3.dies: processor 0 is named twice on die 0"},
        {"", "[[0, 2]]", "11: l3.dies: processor 1 is on no die"},
        {"", many, "11: l3.dies: 33 dies, more than 32"},
        {"processors = 4\n", "[[0, 1], [2]]", "12: l3.dies: processor 3 is on no die"},
        {"processors = 2\n", "[[0, 1], [2]]", "12: l3.dies: processor 2 out of range (0 to 1)"},
        {"processors = 65\n", "[[0, 1], [2]]",
         "12: l3.dies: the machine's 65 processors are more than the dies can hold (64)"},
    };
    for (const auto &row : rows) {
        const std::string path = (folder_ / "dies.toml").string();
        // The processors line is put ahead of the tables, since after them it would be read as a
        // key of l3.
        EXPECT_EQ(Refusal("dies.toml", row.before + head + "dies = " + row.dies + "\n"), path + ":" + row.message)
            << row.dies;
    }
    // A map that names every processor of the machine once is taken.
    EXPECT_EQ(Refusal("dies.toml", "processors = 3\n" + head + "dies = [[2], [0, 1]]\n"), "(accepted)");
}

TEST_F(MachineFileTest, SyntaxErrorsGiveTheParsersLineAndDescription) {
    // Each row fails in the parser itself: a key without a value, a key given twice, a table
    // defined twice, and an integer too large for 64 bits. The line expected is that of the second
    // definition, not the first.
    const struct {
        std::string text;
        int line;
    } rows[] = {{"mhz = 100\nprocessors =\n", 2}, {"mhz = 1\nmhz = 2\n", 2}, {"[l1]\nsize = 1\n\n[l1]\n", 4},
                {"mhz = 99999999999999999999\n", 1}};
    for (const auto &row : rows) {
        // Just the path and the line are fixed here; the words after them are the parser's and may
        // change with it.
        const std::string prefix = (folder_ / "bad.toml").string() + ":" + std::to_string(row.line) + ": ";
        const std::string message = Refusal("bad.toml", row.text);
        // Searching backwards from position 0 can match at the very start and nowhere else, so
        // this tests that the message begins with the prefix.
        EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
        // More than ten characters must follow the prefix, which a message with an empty or
        // cut-off description would not have.
        EXPECT_GT(message.size(), prefix.size() + 10) << "no description: " << message;
    }
}

TEST_F(MachineFileTest, AFileThatCannotBeReadIsNamed) {
    const std::string path = (folder_ / "absent.toml").string();
    // An empty name makes the path the folder itself with a slash at its end, so the reader is
    // given a directory. The reason in the message is the system's own text for the error.
    EXPECT_EQ(Refusal("", ""), "cannot read the machine file " + folder_.string() + "/: Is a directory");
    try {
        // Read is called directly because Refusal would first create the file that has to be
        // absent.
        MachineFile::Read(path);
        ADD_FAILURE() << "read a file that is not there";
    } catch (const SimError &e) {
        EXPECT_STREQ(e.what(), ("cannot read the machine file " + path + ": No such file or directory").c_str());
    }
}

TEST_F(MachineFileTest, AMachineIsFoundByPathOrByNameInTheFolders) {
    // The folders are made before the files, which are written straight into them.
    fs::create_directories(folder_ / "a");
    fs::create_directories(folder_ / "b");
    const std::string a = (folder_ / "a").string(), b = (folder_ / "b").string();
    Write("a/one.toml", "");
    Write("b/one.toml", "");
    Write("b/two.toml", "");
    const std::vector<std::string> folders = {a, b};
    // Both folders have one.toml, so the answer depends on the order of the list, not on where a
    // file exists.
    EXPECT_EQ(MachineFile::Locate("one", folders), a + "/one.toml");  // the first folder that has it
    EXPECT_EQ(MachineFile::Locate("two", folders), b + "/two.toml");
    // No such file exists and the path still comes back unchanged: a value in the form of a path
    // is not searched for in the folders, and reading it is where its absence is reported.
    EXPECT_EQ(MachineFile::Locate("./none.toml", folders), "./none.toml");  // a path is taken as it is
    const std::string here = Write("here.toml", "");
    EXPECT_EQ(MachineFile::Locate(here, folders), here);
    try {
        // A bare name found in no folder is refused here, and the message lists every folder tried
        // in the order of the list.
        MachineFile::Locate("three", folders);
        ADD_FAILURE() << "found a machine that is nowhere";
    } catch (const SimError &e) {
        EXPECT_STREQ(e.what(),
                     ("--machine: no machine 'three': no such file, nor three.toml in " + a + " or " + b).c_str());
    }
}

// The depth counted before parsing: what strings and comments hold is not nesting, and no string hides any.
TEST(MachineFileDepth, CountsKeysAndValuesOutsideStringsAndComments) {
    // The depth is the most brackets and braces open at one point plus the dots met there: {b =
    // {c.d = 1}} has two braces and one dot, so 3, and [x.y.z] has one bracket and two dots. A dot
    // inside a number counts as well, so [1.5, 2.5, 3.5] gives 2, but the dots of separate values
    // are not added together.
    const struct {
        const char *text;
        size_t depth;
    } rows[] = {
        {"", 0},
        {"a = 1\n", 0},
        {"a.b.c = 1\n", 2},
        {"a . b . c = 1\n", 2},
        {"\"a.b\".c = 1\n", 1},
        {"[x.y.z]\n", 3},
        {"[[x.y]]\n", 3},
        {"a = [[1, 2], [3]]\n", 2},
        {"a = {b = {c.d = 1}}\n", 3},
        {"a = [1.5, 2.5, 3.5]\n", 2},
        {"a = 1979-05-27T07:32:00.999\n", 1},
        {"description = \"[[[[{{{{....\"\n", 0},
        {"description = 'a literal ]]]] string'\na = [[1]]\n", 2},
        {"# [[[[ a comment\n", 0},
        {"s = \"\"\"\n[[[[\n\"\"\"\n", 0},              // a multi-line string
        {"s = [\"\"\"x\"\"\"\", [[[1]]]]\n", 4},         // two quotes of its own before the closing three
        {"s = ['''x'''', [[[1]]]]\n", 4},
        {"s = \"a \\\" [[[[\"\n", 0},                  // an escaped quote stays in the string
        {"s = \"unterminated\nb = [[[1]]]\n", 3},      // the line ends it, as the parser says
        {"a = \"]]]]\"\nb = [[[[1]]]]\n", 4},          // closing brackets in a string close nothing
    };
    // Depth takes the text itself and does not need it to be valid, as the unterminated string
    // shows.
    for (const auto &row : rows) EXPECT_EQ(MachineFile::Depth(row.text), row.depth) << row.text;
}

TEST(ShippedMachines, TheSourceTreesFolderIsTheFirstLookedIn) {
    const std::vector<std::string> folders = MachineFile::ShippedFolders();
    // Fatal, because front() on an empty list is undefined.
    ASSERT_FALSE(folders.empty());
    // Compares the directories themselves and not their spelling, so a link or a relative path to
    // the same folder passes. The next check is stricter: there the path found must begin with the
    // text of SHIPPED_MACHINES.
    EXPECT_TRUE(fs::equivalent(folders.front(), SHIPPED_MACHINES));
    EXPECT_EQ(MachineFile::Locate("smp-bus", folders), std::string(SHIPPED_MACHINES) + "/smp-bus.toml");
}

// Every file in the folder, whatever lands there later: each reads, makes one machine, and has a description.
TEST(ShippedMachines, EveryShippedFileReadsAsOneMachine) {
    // Collects what the loop has read, because the loop by itself would pass on a folder with no
    // machine files in it.
    std::set<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(SHIPPED_MACHINES)) {
        if (entry.path().extension() != ".toml") continue;
        SCOPED_TRACE(entry.path().string());
        const MachineConfig m = MachineFile::Read(entry.path().string());
        // A file can be read without error and still fail as a machine, for example with a core
        // but no caches, so each one is checked as well.
        EXPECT_NO_THROW(m.Check());
        EXPECT_FALSE(m.description.empty());
        EXPECT_EQ(m.memory.name, entry.path().stem().string());
        names.insert(m.memory.name);
    }
    // Further files may be added without touching this list, but removing or renaming one of these
    // three fails the test.
    for (const char *shipped : {"ideal", "l1-only", "smp-bus"}) EXPECT_EQ(names.count(shipped), 1u) << shipped;
}

}  // namespace
