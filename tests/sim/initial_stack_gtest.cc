// The initial stack alone: argc, argv, envp and auxv as Linux lays them
// out, at places that do not move with the path's length, and arguments
// past the strings' area refused.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "guest/initial_stack.h"
#include "support/error.h"

namespace {

uint32_t Word(const InitialStack &s, uint32_t address) {
    const size_t at = address - s.base;
    return (uint32_t{s.bytes[at]} << 24) | (uint32_t{s.bytes[at + 1]} << 16) | (uint32_t{s.bytes[at + 2]} << 8) |
           s.bytes[at + 3];
}

std::string StringAt(const InitialStack &s, uint32_t address) {
    return std::string(reinterpret_cast<const char *>(&s.bytes[address - s.base]));
}

TEST(InitialStack, NothingButThePathAndItsPointersDependsOnThePathsLength) {
    constexpr uint32_t kTop = 0x7f800000;
    const std::vector<std::string> env = {"ZAVI_1=2"};
    const AuxValues aux = {0x400034, 32, 7, 0x400100};
    const InitialStack shortp = BuildInitialStack(kTop, {"a", "-n", "64"}, env, aux);
    const InitialStack longp = BuildInitialStack(kTop, {"/a/much/longer/path/to/lu-sim", "-n", "64"}, env, aux);
    ASSERT_EQ(shortp.sp, longp.sp);
    ASSERT_EQ(shortp.base, longp.base);
    ASSERT_EQ(shortp.bytes.size(), longp.bytes.size());
    // argc, argv, envp, auxv as Linux lays them out.
    const InitialStack &s = longp;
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
        const bool in_path = address >= std::min(path_short, path_long) && address < path_long + 30;
        const bool pointer = (address >= s.sp + 4 && address < s.sp + 8);
        bool execfn = false;
        for (uint32_t a = s.sp + 28; Word(s, a) != 0 || Word(s, a + 4) != 0; a += 8)
            if (Word(s, a) == 31 && address >= a + 4 && address < a + 8) execfn = true;
        EXPECT_TRUE(in_path || pointer || execfn) << "byte at 0x" << std::hex << address;
    }
    EXPECT_GT(path_short, Word(s, s.sp + 20));  // the path lies above every other string
}

TEST(InitialStack, ArgumentsPastTheAreaAreRefused) {
    const std::vector<std::string> argv = {"lu-sim", std::string(70000, 'x')};
    EXPECT_THROW(BuildInitialStack(0x7f800000, argv, {}, {0, 0, 0, 0}), SimError);
}

}  // namespace
