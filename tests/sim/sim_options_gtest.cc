// The simulator's options alone: the command line's ranges and the
// machine it describes (a machine file's values under the options').
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/error.h"
#include "temp_folder.h"
#include "machine/options.h"

namespace {

// Runs command lines through ParseOptions and checks either the refusal's text or the machine that
// comes out. Parse supplies the program name and the argv array; Refusal wraps it and turns a
// SimError into its text, so that a table row can expect a refusal or an acceptance alike. In the
// tables an expected refusal is only a beginning, not the full text. For accepted lines, Machine
// and Sharing flatten the options into one line to compare. The tests share no state: those that
// need their own machine files write them to a fresh temporary folder before parsing, since the
// parse reads them.
SimOptions Parse(std::vector<std::string> words) {
    // The name takes index 0, where a C program's argv has it. The insert must come before any
    // pointer is taken, since it moves the strings and may reallocate; words is this function's
    // own copy, so the caller's row stays as it was.
    words.insert(words.begin(), "zavi-sim");
    std::vector<const char *> argv;
    // By reference, because c_str() must point into words, which lives until ParseOptions returns;
    // a copy made by the loop would be gone after its turn and leave the pointer dangling.
    for (const std::string &w : words) argv.push_back(w.c_str());
    // No null pointer closes this argv, so the count alone marks its end.
    return ParseOptions(static_cast<int>(argv.size()), argv.data());
}

// Parses for the outcome alone and drops the options. Only a SimError counts as a refusal: any
// other exception passes through and fails the test in which it was thrown.
std::string Refusal(const std::vector<std::string> &words) {
    try {
        Parse(words);
    } catch (const SimError &e) {
        return e.what();
    }
    // Reached only when Parse returned. The parentheses keep it apart from the refusals' texts, so
    // a row can expect it by name, and a row that expected a refusal shows it in its failure.
    return "(accepted)";
}

// One command line and its refusal. The trailing "x" in most rows stands for the image, so that a
// missing image can't be what is refused; a row such as {"--miss-cycles"} leaves it out to test an
// option whose value is missing.
struct Refused {
    std::vector<std::string> words;
    std::string message;  // how it begins
};

// Checks each row without stopping at the first failure, as EXPECT goes on where ASSERT would
// return. A row needs at least one word, since words[0] labels its failure.
void ExpectRefused(const std::vector<Refused> &rows) {
    for (const Refused &row : rows) {
        const std::string message = Refusal(row.words);
        // rfind with position 0 can match only at the start: it gives 0 when the message begins
        // with the row's text and npos otherwise. So "--quantum: 0 out of range (1 to " passes
        // whatever upper limit follows. An empty expectation would match any message.
        EXPECT_EQ(message.rfind(row.message, 0), 0u) << row.words[0] << ": " << message;
    }
}

TEST(SimOptions, NumbersOutsideTheirRangeAreRefusedWithTheOption) {
    // Two kinds of refusal are told apart: text that is no whole number ("12ab" isn't read as 12,
    // and "-3" fails for its sign) and a number outside the range, which the message quotes as
    // given even when it has 23 digits. In the --cache row a set would take 64 *
    // 288230376151711744 = 2^64 bytes, one more than 64 bits can hold, so WAYS must be refused
    // before a product wraps to 0. The level options need a fourth field, CYCLES, which --cache
    // doesn't take; left empty, it is refused rather than read as 0.
    ExpectRefused({
        {{"--quantum", "99999999999999999999999", "x"}, "--quantum: 99999999999999999999999 out of range"},
        {{"--quantum", "0", "x"}, "--quantum: 0 out of range (1 to "},
        {{"--mhz", "0", "x"}, "--mhz: 0 out of range (1 to 1000000)"},
        {{"--cpus", "5000", "x"}, "--cpus: 5000 out of range (1 to 1024)"},
        {{"--cpus", "-3", "x"}, "--cpus needs a whole number (1 to 1024), not '-3'"},
        {{"--max-instructions", "12ab", "x"}, "--max-instructions needs a whole number"},
        {{"--miss-cycles"}, "--miss-cycles needs a whole number (0 to 1000000)"},
        {{"--memory-limit", "100", "x"}, "--memory-limit: 100 out of range"},
        {{"--cache", "64:64:288230376151711744", "x"}, "--cache: WAYS too large"},
        {{"--bare", "--cache", "32K:64:8", "x"}, "--bare counts nothing"},
        {{"--frobnicate", "x"}, "unknown option --frobnicate"},
        // The levels and the memory.
        {{"--l2", "32K:64:8", "x"}, "--l2 wants SIZE:LINE:WAYS:CYCLES, e.g. 256K:64:8:10"},
        {{"--l3"}, "--l3 wants SIZE:LINE:WAYS:CYCLES, e.g. 256K:64:8:10"},
        {{"--l1", "32K:64:8:0:1", "x"}, "--l1 wants SIZE:LINE:WAYS:CYCLES"},
        {{"--l2", "256K:48:8:10", "x"}, "--l2: the line must be a power of two from 4 to 4096 bytes"},
        {{"--l1", "big:64:8:0", "x"}, "--l1: size 'big' is no number"},
        {{"--l3", "8M:64:0:40", "x"}, "--l3: SIZE / (LINE * WAYS) must be a whole power of two (sets)"},
        {{"--l1", "32K:64:8:1000001", "x"}, "--l1: CYCLES 1000001 out of range (0 to 1000000)"},
        {{"--l1", "32K:64:8:99999999999999999999999", "x"}, "--l1: CYCLES 99999999999999999999999 out of range"},
        {{"--l3", "8M:64:16:x", "x"}, "--l3: cycles 'x' is no whole number (0 to 1000000)"},
        {{"--l3", "8M:64:16:", "x"}, "--l3: cycles '' is no whole number (0 to 1000000)"},
        {{"--memory-cycles", "1000001", "x"}, "--memory-cycles: 1000001 out of range (0 to 1000000)"},
        {{"--transfer-cycles", "-1", "x"}, "--transfer-cycles needs a whole number (0 to 1000000), not '-1'"},
        {{"--upgrade-cycles"}, "--upgrade-cycles needs a whole number (0 to 1000000)"},
        {{"--memory-bandwidth", "1000001", "x"}, "--memory-bandwidth: 1000001 out of range (0 to 1000000)"},
        {{"--l3-bandwidth", "x1", "x"}, "--l3-bandwidth needs a whole number (0 to 1000000), not 'x1'"},
        {{"--bandwidth-sharing", "fifo", "x"}, "--bandwidth-sharing needs one of first-come, fair, not 'fifo'"},
        {{"--bandwidth-sharing"}, "--bandwidth-sharing needs one of first-come, fair"},
        {{"--l1-prefetch", "stream", "x"}, "--l1-prefetch needs one of none, next-line, not 'stream'"},
        {{"--l2-prefetch", "", "x"}, "--l2-prefetch needs one of none, next-line, stream, not ''"},
        {{"--cross-die-cycles", "1000001", "x"}, "--cross-die-cycles: 1000001 out of range (0 to 1000000)"},
        {{"--line-contention", "yes", "x"}, "--line-contention needs on or off, not 'yes'"},
        {{"--line-contention"}, "--line-contention needs on or off, not ''"},
    });
}

// The machine as a whole, after the file and the options are merged; and a machine that is not there.
TEST(SimOptions, WhatMakesNoMachineIsRefused) {
    // These values are each in range; it is their combination that fails, so the rows also swap
    // the order of the options to show that the check looks at the merged result. "--l2
    // 8K:64:8:10" is refused on smp-bus because that machine's L1 has 16K, and 8192 < 16384. An
    // option that needs a level or a cache is refused for being given at all, even with a value
    // that changes nothing: "--upgrade-cycles 0", "--l3-bandwidth 0" and "--line-contention off"
    // have rows for this.
    ExpectRefused({
        {{"--cache", "32K:64:8", "--l1", "32K:64:8:1", "x"}, "--cache is --l1 SIZE:LINE:WAYS:0: give one of them"},
        {{"--l1", "32K:64:8:1", "--cache", "32K:64:8", "x"}, "--cache is --l1 SIZE:LINE:WAYS:0: give one of them"},
        {{"--l3-bandwidth", "10", "x"}, "--l3-bandwidth needs an L3 (--l3, or [l3] in a machine file)"},
        {{"--machine", "smp-bus", "--l3-bandwidth", "0", "x"}, "--l3-bandwidth needs an L3"},
        {{"--l2", "256K:64:8:10", "x"}, "the machine has an L2 but no L1"},
        {{"--l3", "8M:64:16:40", "--memory-cycles", "9", "x"}, "the machine has an L3 but no L1"},
        {{"--l1", "32K:64:8:0", "--l3", "8M:128:16:40", "x"},
         "the machine's levels differ in their lines: the L1's are 64 bytes, the L3's 128"},
        {{"--machine", "smp-bus", "--cache", "16K:32:4", "x"},
         "the machine's levels differ in their lines: the L1's are 32 bytes, the L2's 64"},
        {{"--l1", "32K:64:8:0", "--l2", "16K:64:8:10", "x"},
         "the machine's L2 (16384 bytes) is smaller than its L1 (32768 bytes): the L2 holds every line of its L1"},
        {{"--l2", "8K:64:8:10", "--machine", "smp-bus", "x"}, "the machine's L2 (8192 bytes) is smaller"},
        {{"--bare", "--l1", "32K:64:8:0", "x"}, "--bare counts nothing, so it takes no cache level"},
        {{"--machine", "l1-only", "--bare", "x"}, "--bare counts nothing, so it takes no cache level"},
        {{"--machine", "nosuch", "x"}, "--machine: no machine 'nosuch': no such file, nor nosuch.toml in "},
        {{"--machine"}, "--machine needs a machine file or the name of a shipped one"},
        // What only a cache uses, without one (the ideal machine has none).
        {{"--memory-cycles", "9", "x"}, "--memory-cycles (--miss-cycles) needs a cache (--cache, --l1, or [l1]"},
        {{"--miss-cycles", "9", "x"}, "--memory-cycles (--miss-cycles) needs a cache"},
        {{"--machine", "ideal", "--transfer-cycles", "1", "x"}, "--transfer-cycles needs a cache"},
        {{"--upgrade-cycles", "0", "x"}, "--upgrade-cycles needs a cache"},
        {{"--memory-bandwidth", "4", "--machine", "ideal", "x"}, "--memory-bandwidth needs a cache"},
        {{"--bandwidth-sharing", "fair", "x"}, "--bandwidth-sharing needs a cache"},
        {{"--l1-prefetch", "next-line", "x"}, "--l1-prefetch needs an L1 (--l1 or --cache, or [l1] in a machine file)"},
        {{"--l2-prefetch", "stream", "x"}, "--l2-prefetch needs an L2 (--l2, or [l2] in a machine file)"},
        {{"--cache", "32K:64:8", "--l2-prefetch", "stream", "x"}, "--l2-prefetch needs an L2 (--l2, or [l2] in a "
                                                                  "machine file)"},
        {{"--line-contention", "on", "x"}, "line contention needs a cache (--cache, --l1, or [l1]"},
        {{"--line-contention", "off", "x"}, "--line-contention needs a cache"},
        {{"--machine", "smp-bus", "--cross-die-cycles", "5", "x"}, "cross-die cycles need dies"},
        {{"--machine", "/no/such/folder/m.toml", "x"}, "cannot read the machine file /no/such/folder/m.toml: No such"},
    });
    // The folders looked in, the source tree's first.
    EXPECT_NE(Refusal({"--machine", "nosuch", "x"}).find("nosuch.toml in /"), std::string::npos);
    // " or /" after "/sim/machines" shows that the message names a second absolute folder behind
    // the source tree's, so both the list and its order are checked without fixing where the tree
    // lies.
    EXPECT_NE(Refusal({"--machine", "nosuch", "x"}).find("/sim/machines or /"), std::string::npos);
}

// A bounded bandwidth keeps its windows for 1 638 400 cycles behind the latest request: a process that runs a
// quantum ahead of another must leave half of that for the other's requests, or they find no window.
TEST(SimOptions, AQuantumPastHalfTheBandwidthsHorizonIsRefusedWithABoundedBandwidth) {
    // The limit is 1638400 / 2 = 819200 and is itself allowed: the rows try 819200, which passes,
    // and 819201, the first value that doesn't.
    const std::string refused = "--quantum: 819201 is past 819200 cycles, half the horizon of the bandwidth's windows";
    struct Row {
        std::vector<std::string> words;
        std::string outcome;  // how the refusal begins, or "(accepted)"
    };
    // One bounded bandwidth is enough for the refusal, be it the memory's or the L3's, and from a
    // machine file or an option. The accepted rows take the bound away: "--memory-bandwidth 0"
    // lifts smp-bus's own, and a bare --cache or no cache at all never had one, so a quantum of
    // 4000000000 passes there.
    const Row rows[] = {
        {{"--machine", "smp-bus", "--quantum", "819201", "x"}, refused},
        {{"--quantum", "819201", "--machine", "host", "x"}, refused},
        {{"--cache", "32K:64:8", "--memory-bandwidth", "1", "--quantum", "819201", "x"}, refused},
        {{"--l1", "32K:64:8:0", "--l3", "1M:64:8:9", "--l3-bandwidth", "3", "--quantum", "819201", "x"}, refused},
        {{"--machine", "smp-bus", "--quantum", "819200", "x"}, "(accepted)"},
        {{"--machine", "smp-bus", "--memory-bandwidth", "0", "--quantum", "4000000000", "x"}, "(accepted)"},
        {{"--cache", "32K:64:8", "--quantum", "4000000000", "x"}, "(accepted)"},
        {{"--quantum", "4000000000", "x"}, "(accepted)"},
    };
    // Cuts the result to the expected length before comparing, which makes this a prefix test too;
    // a shorter result stays whole and fails. The label is words[1], so a row needs two words or
    // more.
    for (const Row &r : rows) EXPECT_EQ(Refusal(r.words).substr(0, r.outcome.size()), r.outcome) << r.words[1];
}

// The outputs are checked against each other and against the inputs before the run: by device and inode where
// the file is there (a hard link, another path to it), by path where it is not.
TEST(SimOptions, AnOutputGivenTwiceOrThatIsAnInputIsRefused) {
    TempFolder folder("sim_options_gtest");
    // The image needs no real content because parsing doesn't look into it. The machine file must
    // be a valid one: the last row is accepted only after it has been read.
    const std::string image = folder.Write("image", "not read here"), machine = folder.Write("m.toml", "[l1]\n"
        "size = \"32K\"\nline = 64\nways = 8\ncycles = 0\n"), dir = folder.path().string();
    // A second name for the image's inode, which no comparison of paths would reveal. ASSERT,
    // because the row that uses it would mean nothing without the link.
    ASSERT_EQ(link(image.c_str(), (dir + "/hard").c_str()), 0);
    // Neither file is ever created, so there is no inode to compare. The two spellings name the
    // same place, and they match only if the path is normalized first ("/./" dropped).
    const std::string absent = dir + "/out", same = dir + "/./out";
    const std::string twice = "name one file: each output needs its own";
    struct Row {
        std::vector<std::string> words;
        std::string outcome;  // how the refusal begins, or "(accepted)"
    };
    // The refusals quote each path as it was spelled, not in its normalized form, so the user
    // recognizes the option. One row reaches the machine file by leaving the folder through ".."
    // and coming back. The last row gives two different outputs and two inputs and must pass,
    // which keeps the check from refusing too much; it also shows that an output need not exist
    // yet.
    const Row rows[] = {
        {{"--csv", absent, "--trace", absent, image}, "--csv " + absent + " and --trace " + absent + " " + twice},
        {{"--csv", absent, "--trace", same, image}, "--csv " + absent + " and --trace " + same + " " + twice},
        {{"--trace", image, image}, "--trace " + image + " is the image: an output never replaces an input"},
        {{"--csv", dir + "/hard", image}, "--csv " + dir + "/hard is the image: an output never replaces an input"},
        {{"--csv", machine, "--machine", machine, image},
         "--csv " + machine + " is the machine file: an output never replaces an input"},
        {{"--machine", machine, "--trace", dir + "/../" + folder.path().filename().string() + "/m.toml", image},
         "--trace " + dir + "/../" + folder.path().filename().string() + "/m.toml is the machine file"},
        {{"--csv", absent, "--trace", dir + "/other", "--machine", machine, image}, "(accepted)"},
    };
    for (const Row &r : rows) EXPECT_EQ(Refusal(r.words).substr(0, r.outcome.size()), r.outcome) << r.words[1];
}

// A refusal quotes what was given, control bytes and all; main prints it as one line (OneLine), so that its
// prefix holds for all of it and nothing it quotes forges another line.
TEST(SimOptions, ARefusalIsPrintedAsOneLineWhateverTheOptionHolds) {
    // The value holds a newline, a carriage return and a DEL byte. Printed raw, the part after the
    // newline would look like a message of the simulator's own.
    const std::string message = Refusal({"--quantum", "1\nzavi-sim: forged\r\x7f", "x"});
    // The exception's text must still hold the raw newline: the escaping belongs to OneLine at the
    // time of printing, and if the refusal escaped too, the step would be split between two
    // places.
    EXPECT_NE(message.find('\n'), std::string::npos);
    // Each control byte becomes \x and two hex digits: newline 0x0a, carriage return 0x0d, DEL
    // 0x7f. The rest, quotes and spaces included, passes through unchanged.
    EXPECT_EQ(OneLine(message), "--quantum needs a whole number (1 to 4611686018427387904), not "
                                "'1\\x0azavi-sim: forged\\x0d\\x7f'");
    EXPECT_EQ(OneLine("a path \\x0a and a tab\t"), "a path \\x0a and a tab\\x09");  // a backslash stays as it is
}

TEST(SimOptions, DefaultsAndTheProgramsArguments) {
    // "--" ends the simulator's options, so the next word is the image even though it begins with
    // a dash; without it "-image" would be looked up as an option.
    const SimOptions o = Parse({"--quantum", "7", "--", "-image", "-n", "64"});
    EXPECT_EQ(o.quantum, 7u);
    EXPECT_EQ(o.max_instructions, 0u);  // no bound
    EXPECT_EQ(o.livelock_cycles, 100000000u);
    EXPECT_EQ(o.image, "-image");
    EXPECT_EQ(o.arguments, (std::vector<std::string>{"lu-sim", "-n", "64"}));  // one name for every image
    // Here no "--" is needed: the first word that is no option is the image, and what follows
    // belongs to the simulated program. "-p" is therefore passed on and not refused as unknown.
    const SimOptions path = Parse({"/some/folder/other-image", "-p", "4"});
    EXPECT_EQ(path.image, "/some/folder/other-image");
    EXPECT_EQ(path.arguments, (std::vector<std::string>{"lu-sim", "-p", "4"}));
    // An empty command line is no refusal at this level; the caller learns of the missing image
    // from the empty field.
    EXPECT_TRUE(Parse({}).image.empty());
    // Help is reported as a flag and not thrown, so the caller can tell it from an error.
    EXPECT_TRUE(Parse({"-h", "x"}).help);
}

// The machine a command line describes, in one line a failure shows whole.
std::string Machine(const SimOptions &o) {
    // A missing level shows as "-", a present one as its geometry's text and its cycles:
    // "32K:64:8" with 3 cycles gives "32K:64:8:3". Using the text keeps the size as it was
    // written, 32K and not 32768.
    const auto level = [](const std::optional<LevelConfig> &l) {
        return l ? Join({l->geometry.text, ":", std::to_string(l->cycles)}) : std::string("-");
    };
    const MemoryConfig &m = o.machine.memory;
    // The L3's bandwidth follows its level after a slash, as in "8M:64:16:40/200", and is left out
    // where there is no L3 to read it from.
    const std::string l3_bandwidth = m.l3 ? Join({"/", std::to_string(m.l3->bandwidth)}) : "";
    // An unset transfer cost prints "-", which differs from a given 0: one row passes
    // "--transfer-cycles 0" and expects "transfer=0". The name comes last so that an expected line
    // can end in "name=" and have the name appended.
    return Join({"l1=", level(m.l1), " l2=", level(m.l2), " l3=", level(m.l3), l3_bandwidth,
                 " memory=", std::to_string(m.memory_cycles),
                 " transfer=", m.transfer_cycles ? std::to_string(*m.transfer_cycles) : "-",
                 " upgrade=", std::to_string(m.upgrade_cycles), " bandwidth=", std::to_string(m.memory_bandwidth),
                 " cpus=", std::to_string(o.guest_cpus), " mhz=", std::to_string(o.mhz), " name=", m.name});
}

// The prefetchers and the bandwidth's sharing a command line describes.
std::string Sharing(const SimOptions &o) {
    // The degree is printed even when the kind is none, because the two are set apart from each
    // other: "none/2" shows that switching the prefetcher off left the degree at 2.
    const auto prefetch = [](const std::optional<LevelConfig> &l) {
        return l ? std::string(PrefetchConfig::Name(l->prefetch.kind)) + "/" + std::to_string(l->prefetch.degree)
                 : std::string("-");
    };
    return "l1=" + prefetch(o.machine.memory.l1) + " l2=" + prefetch(o.machine.memory.l2) +
           (o.machine.memory.fair_bandwidth ? " fair" : " first-come");
}

// A file's values first, then every option given over them, in whichever order they come.
TEST(SimOptions, TheOptionsOverrideTheMachineFileInEitherOrder) {
    // mkdtemp replaces the six X's in place and so needs a writable buffer; afterwards the string
    // holds the folder's real name, and the paths below must be built after the call.
    std::string folder = (std::filesystem::temp_directory_path() / "sim_options_gtest.XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::string three = folder + "/three.toml";
    // The stream is a temporary that is flushed and closed at the end of the statement, so the
    // file is complete before a Parse opens it. Its name without ".toml" becomes the machine's
    // name, "three".
    std::ofstream(three) << "processors = 8\nmemory-cycles = 300\n[l1]\nsize = \"32K\"\nline = 64\nways = 8\n"
                            "cycles = 3\n[l3]\nsize = \"8M\"\nline = 64\nways = 16\ncycles = 40\nbandwidth = 200\n";
    const std::string none = "l1=- l2=- l3=- memory=0 transfer=- upgrade=0 bandwidth=0 cpus=64 mhz=100 name=";
    const std::string smp = "l1=16K:64:4:0 l2=256K:64:8:10 l3=- memory=100 transfer=80 upgrade=20 bandwidth=16 ";
    // Each expected line spells out the whole machine, so a value that an option changes by
    // accident shows up as well. With "--memory-cycles 10" on smp-bus, memory turns from 100 to 10
    // while transfer=80 and upgrade=20 stay the file's. "--l3 4M:64:16:30" over three.toml gives
    // "4M:64:16:30/200": the level is new, the 200 is the file's.
    const struct {
        std::vector<std::string> words;
        std::string machine;
    } rows[] = {
        {{}, none},
        {{"--machine", "ideal"}, none + "ideal"},  // the default machine
        {{"--cache", "32K:64:8", "--miss-cycles", "50"},
         "l1=32K:64:8:0 l2=- l3=- memory=50 transfer=- upgrade=0 bandwidth=0 cpus=64 mhz=100 name="},
        {{"--machine", "l1-only"},
         "l1=32K:64:8:0 l2=- l3=- memory=50 transfer=- upgrade=0 bandwidth=0 cpus=64 mhz=100 name=l1-only"},
        {{"--machine", "smp-bus"}, smp + "cpus=16 mhz=100 name=smp-bus"},
        {{"--machine", "smp-bus", "--memory-cycles", "10", "--cpus", "4", "--mhz", "50"},
         "l1=16K:64:4:0 l2=256K:64:8:10 l3=- memory=10 transfer=80 upgrade=20 bandwidth=16 cpus=4 mhz=50 name=smp-bus"},
        {{"--memory-cycles", "10", "--cpus", "4", "--mhz", "50", "--machine", "smp-bus"},
         "l1=16K:64:4:0 l2=256K:64:8:10 l3=- memory=10 transfer=80 upgrade=20 bandwidth=16 cpus=4 mhz=50 name=smp-bus"},
        {{"--l2", "512K:64:8:12", "--transfer-cycles", "0", "--upgrade-cycles", "5", "--memory-bandwidth", "0",
          "--machine", "smp-bus"},
         "l1=16K:64:4:0 l2=512K:64:8:12 l3=- memory=100 transfer=0 upgrade=5 bandwidth=0 cpus=16 mhz=100 name=smp-bus"},
        {{"--machine", "smp-bus", "--cache", "8K:64:2"},
         "l1=8K:64:2:0 l2=256K:64:8:10 l3=- memory=100 transfer=80 upgrade=20 bandwidth=16 cpus=16 mhz=100 "
         "name=smp-bus"},
        {{"--l1", "32K:64:8:2", "--l2", "1M:64:16:12", "--l3", "8M:64:16:40", "--memory-cycles", "200",
          "--transfer-cycles", "90", "--upgrade-cycles", "30", "--memory-bandwidth", "40", "--l3-bandwidth", "100"},
         "l1=32K:64:8:2 l2=1M:64:16:12 l3=8M:64:16:40/100 memory=200 transfer=90 upgrade=30 bandwidth=40 cpus=64 "
         "mhz=100 name="},
        {{"--cache", "8K:64:2", "--miss-cycles", "5", "--memory-cycles", "6"},  // one value, two names: the last stands
         "l1=8K:64:2:0 l2=- l3=- memory=6 transfer=- upgrade=0 bandwidth=0 cpus=64 mhz=100 name="},
        // --l3 gives its geometry and cycles; the file's bandwidth stays unless --l3-bandwidth is given.
        {{"--machine", three, "--l3", "4M:64:16:30"},
         "l1=32K:64:8:3 l2=- l3=4M:64:16:30/200 memory=300 transfer=- upgrade=0 bandwidth=0 cpus=8 mhz=100 name=three"},
        {{"--l3-bandwidth", "7", "--machine", three},
         "l1=32K:64:8:3 l2=- l3=8M:64:16:40/7 memory=300 transfer=- upgrade=0 bandwidth=0 cpus=8 mhz=100 name=three"},
    };
    for (const auto &row : rows) {
        std::vector<std::string> words = row.words;
        // The image goes on last, behind options that may take a value. It also makes words[0]
        // valid for the first row, whose own list is empty.
        words.push_back("image");
        EXPECT_EQ(Machine(Parse(words)), row.machine) << words[0];
    }
    // A level given on the command line keeps the file's prefetcher; the prefetch options change only that.
    const std::string four = folder + "/four.toml";
    // In TOML a key after a table header belongs to that table, so bandwidth-sharing must stand
    // before [l1]; the prefetch keys come after it and are the L1's.
    std::ofstream(four) << "bandwidth-sharing = \"fair\"\n[l1]\nsize = \"32K\"\nline = 64\nways = 8\ncycles = 0\n"
                           "prefetch = \"next-line\"\nprefetch-degree = 3\n";
    // The degrees show what is kept. In four.toml the L1 has next-line with degree 3: a new size
    // by --l1 leaves "next-line/3", and "--l1-prefetch none" gives "none/3". With no file the
    // degree is 1.
    const struct {
        std::vector<std::string> words;
        std::string sharing;
    } prefetching[] = {
        {{"--machine", "smp-bus"}, "l1=none/1 l2=none/1 fair"},
        {{"--machine", "host"}, "l1=next-line/1 l2=stream/2 fair"},
        {{"--machine", "host", "--bandwidth-sharing", "first-come", "--l2-prefetch", "none"},
         "l1=next-line/1 l2=none/2 first-come"},
        {{"--l1", "64K:64:8:1", "--machine", four}, "l1=next-line/3 l2=- fair"},
        {{"--machine", four, "--cache", "8K:64:2", "--l1-prefetch", "none"}, "l1=none/3 l2=- fair"},
        {{"--cache", "8K:64:2", "--bandwidth-sharing", "fair", "--l1-prefetch", "next-line"}, "l1=next-line/1 l2=- fair"},
    };
    for (const auto &row : prefetching) {
        std::vector<std::string> words = row.words;
        words.push_back("image");
        EXPECT_EQ(Sharing(Parse(words)), row.sharing) << words[0];
    }
    // A failed EXPECT in the loops above still gets here, so the folder goes away after a mismatch
    // too.
    std::filesystem::remove_all(folder);
}

// The file's dies stay under --l3; --cross-die-cycles and --line-contention override the file's.
TEST(SimOptions, TheDiesStayWithTheL3OfTheCommandLine) {
    std::string folder = (std::filesystem::temp_directory_path() / "sim_options_gtest.XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::string dies = folder + "/dies.toml";
    // The machine-wide keys stand before the first table header, or TOML would put them into [l1].
    // The L3 is split into two dies, one listing 0 and 1, the other 2; without dies a cross-die
    // cost would be refused.
    std::ofstream(dies) << "cross-die-cycles = 400\nline-contention = true\n[l1]\nsize = \"32K\"\nline = 64\n"
                           "ways = 8\ncycles = 0\n[l3]\nsize = \"8M\"\nline = 64\nways = 16\ncycles = 40\n"
                           "dies = [[0, 1], [2]]\n";
    // The file alone first: this proves that 400 and true really come from it, so the changed
    // values below can be put down to the options.
    const SimOptions file = Parse({"--machine", dies, "image"});
    EXPECT_EQ(file.machine.memory.cross_die(), 400u);
    EXPECT_TRUE(file.machine.memory.line_contention);
    // The options stand before --machine on purpose: if values were applied as they came, the
    // file's would win here.
    const SimOptions given = Parse({"--l3", "4M:64:16:30", "--cross-die-cycles", "9", "--line-contention", "off",
                                    "--machine", dies, "image"});
    // Stops the test when there is no L3, since the next lines dereference the optional.
    ASSERT_TRUE(given.machine.memory.l3.has_value());
    EXPECT_EQ(given.machine.memory.l3->geometry.size, 4u << 20);
    // --l3 has no field for dies, so the level it describes must take them over from the file's;
    // replacing the whole level would lose them, and the cross-die cost with them.
    EXPECT_EQ(given.machine.memory.l3->dies, (std::vector<std::vector<uint32_t>>{{0, 1}, {2}}));
    EXPECT_EQ(given.machine.memory.cross_die(), 9u);
    EXPECT_FALSE(given.machine.memory.line_contention);
    // Line contention asks only for a cache: smp-bus has no dies and refuses --cross-die-cycles,
    // yet takes this option.
    EXPECT_TRUE(Parse({"--machine", "smp-bus", "--line-contention", "on", "image"}).machine.memory.line_contention);
    std::filesystem::remove_all(folder);
}

}  // namespace
