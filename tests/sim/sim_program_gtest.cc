// The simulator's own pieces around the machine: the command line's
// ranges, the initial stack's fixed layout, the CSV's quoting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error.h"
#include "initial_stack.h"
#include "options.h"
#include "report.h"

namespace {

// Checks three separate pieces: the command line's parsing, the bytes of a program's initial
// stack, and the quoting of CSV fields. The option tests go through Parse, or through Refusal
// where the error's text is the result. The stack tests build an image with BuildInitialStack and
// read it back as the program would, by address, with Word for big-endian words and StringAt for
// the strings they point to. The CSV test calls its two functions directly on a small table.
SimOptions Parse(std::vector<std::string> words) {
    words.insert(words.begin(), "zavi-sim");
    std::vector<const char *> argv;
    for (const std::string &w : words) argv.push_back(w.c_str());
    return ParseOptions(static_cast<int>(argv.size()), argv.data());
}

// Gives a refusal's text, or "(accepted)" if the parse went through, so a row that should have
// failed reports that instead of passing unnoticed.
std::string Refusal(const std::vector<std::string> &words) {
    try {
        Parse(words);
    } catch (const SimError &e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(SimOptions, NumbersOutsideTheirRangeAreRefusedWithTheOption) {
    struct Row {
        std::vector<std::string> words;
        std::string message;
    };
    const Row rows[] = {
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
    };
    for (const Row &row : rows) {
        const std::string message = Refusal(row.words);
        // A prefix test: rfind from position 0 gives 0 only if the message begins with the row's
        // text.
        EXPECT_EQ(message.rfind(row.message, 0), 0u) << row.words[0] << ": " << message;
    }
}

TEST(SimOptions, DefaultsAndTheProgramsArguments) {
    // After "--" a leading dash no longer makes an option, so "-image" is the image and "-n" goes
    // to the program.
    const SimOptions o = Parse({"--quantum", "7", "--", "-image", "-n", "64"});
    EXPECT_EQ(o.quantum, 7u);
    EXPECT_EQ(o.max_instructions, 0u);  // no bound
    EXPECT_EQ(o.livelock_cycles, 100000000u);
    EXPECT_EQ(o.image, "-image");
    EXPECT_EQ(o.arguments, (std::vector<std::string>{"-image", "-n", "64"}));
    const SimOptions path = Parse({"/some/folder/lu-sim", "-p", "4"});
    EXPECT_EQ(path.image, "/some/folder/lu-sim");
    EXPECT_EQ(path.arguments, (std::vector<std::string>{"lu-sim", "-p", "4"}));  // its file name alone
    EXPECT_TRUE(Parse({}).image.empty());
    EXPECT_TRUE(Parse({"-h", "x"}).help);
}

// Joins four bytes, the highest first: 00 40 00 34 reads as 0x400034. The address must lie at or
// above base with four bytes left behind it, as nothing checks the offset. Each byte is widened to
// uint32_t before its shift; as a plain int, a byte of 0x80 or more shifted by 24 would run into
// the sign bit.
uint32_t Word(const InitialStack &s, uint32_t address) {
    const size_t at = address - s.base;
    return (uint32_t{s.bytes[at]} << 24) | (uint32_t{s.bytes[at + 1]} << 16) | (uint32_t{s.bytes[at + 2]} << 8) |
           s.bytes[at + 3];
}

// Reads up to the first zero byte, so the address must point at a terminated string inside the
// image.
std::string StringAt(const InitialStack &s, uint32_t address) {
    return std::string(reinterpret_cast<const char *>(&s.bytes[address - s.base]));
}

TEST(InitialStack, NothingButThePathAndItsPointersDependsOnThePathsLength) {
    constexpr uint32_t kTop = 0x7f800000;
    const std::vector<std::string> env = {"ZAVI_1=2"};
    const AuxValues aux = {0x400034, 32, 7, 0x400100};
    // The two stacks differ in the path alone, 1 character against 29, so any other difference
    // between them comes from its length.
    const InitialStack shortp = BuildInitialStack(kTop, {"a", "-n", "64"}, env, aux);
    const InitialStack longp = BuildInitialStack(kTop, {"/a/much/longer/path/to/lu-sim", "-n", "64"}, env, aux);
    // ASSERT, because the comparison below uses one index and one base for both images; with
    // unequal sizes it would read past the shorter one.
    ASSERT_EQ(shortp.sp, longp.sp);
    ASSERT_EQ(shortp.base, longp.base);
    ASSERT_EQ(shortp.bytes.size(), longp.bytes.size());
    // argc, argv, envp, auxv as Linux lays them out.
    const InitialStack &s = longp;
    // With argc 3 the offsets follow in words of 4 bytes: the argv pointers at 4, 8 and 12, their
    // null at 16, the one environment pointer at 20, its null at 24, and the auxiliary pairs from
    // 28.
    EXPECT_EQ(Word(s, s.sp), 3u);
    EXPECT_EQ(StringAt(s, Word(s, s.sp + 4)), "/a/much/longer/path/to/lu-sim");
    EXPECT_EQ(StringAt(s, Word(s, s.sp + 8)), "-n");
    EXPECT_EQ(StringAt(s, Word(s, s.sp + 12)), "64");
    EXPECT_EQ(Word(s, s.sp + 16), 0u);
    EXPECT_EQ(StringAt(s, Word(s, s.sp + 20)), "ZAVI_1=2");
    EXPECT_EQ(Word(s, s.sp + 24), 0u);
    EXPECT_EQ(Word(s, s.sp + 28), 3u);  // AT_PHDR
    EXPECT_EQ(Word(s, s.sp + 32), 0x400034u);
    // Every byte is the same in both but the path itself, its pointer
    // in argv and AT_EXECFN's value.
    const uint32_t path_short = Word(shortp, shortp.sp + 4), path_long = Word(longp, longp.sp + 4);
    std::vector<size_t> differ;
    for (size_t k = 0; k < s.bytes.size(); ++k)
        if (shortp.bytes[k] != longp.bytes[k]) differ.push_back(k);
    for (size_t k : differ) {
        const uint32_t address = s.base + static_cast<uint32_t>(k);
        // The 30 is the long path's 29 characters and its closing zero.
        const bool in_path = address >= std::min(path_short, path_long) && address < path_long + 30;
        const bool pointer = (address >= s.sp + 4 && address < s.sp + 8);
        bool execfn = false;
        // Walks the auxiliary vector in pairs of type and value, 8 bytes each, until the pair of
        // zeros that ends it. Type 31 is AT_EXECFN, and only its value, the second word, may
        // differ.
        for (uint32_t a = s.sp + 28; Word(s, a) != 0 || Word(s, a + 4) != 0; a += 8)
            if (Word(s, a) == 31 && address >= a + 4 && address < a + 8) execfn = true;
        EXPECT_TRUE(in_path || pointer || execfn) << "byte at 0x" << std::hex << address;
    }
    EXPECT_GT(path_short, Word(s, s.sp + 20));  // the path lies above every other string
}

TEST(InitialStack, ArgumentsPastTheAreaAreRefused) {
    // One string of 70000 bytes can't fit the fixed area; it must be refused with a SimError, not
    // cut short or written past the end.
    const std::vector<std::string> argv = {"lu-sim", std::string(70000, 'x')};
    EXPECT_THROW(BuildInitialStack(0x7f800000, argv, {}, {0, 0, 0, 0}), SimError);
}

TEST(Csv, FieldsAreQuotedByTheRules) {
    // CsvField quotes only where a comma, a quote or a line break calls for it, while CsvQuoted
    // always does. Inside the quotes a quote is doubled, so a"b becomes "a""b", and a line break
    // stays as it is.
    const struct {
        const char *text, *field, *quoted;
    } rows[] = {
        {"bmod", "bmod", "\"bmod\""},
        {"f(int, int)", "\"f(int, int)\"", "\"f(int, int)\""},
        {"a\"b", "\"a\"\"b\"", "\"a\"\"b\""},
        {"line\nbreak", "\"line\nbreak\"", "\"line\nbreak\""},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(CsvField(row.text), row.field);
        EXPECT_EQ(CsvQuoted(row.text), row.quoted);
    }
}

}  // namespace
