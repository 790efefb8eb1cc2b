// The names for display alone: demangled as __cxa_demangle does, within a bound (a name that would demangle
// without end is shown mangled), escaped; and a global function's plain name.
#include <cxxabi.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "elf_builder.h"
#include "support/demangle.h"

namespace {

// The old reader's demangler, which the names for display must match for every name it ends.
std::string CxaDemangled(const std::string &raw) {
    int status = 0;
    char *text = abi::__cxa_demangle(raw.c_str(), nullptr, nullptr, &status);
    std::string out = status == 0 && text ? text : raw;
    free(text);
    return out;
}

TEST(DisplayName, AgreesWithCxaDemangleOnOrdinaryNames) {
    for (const std::string raw : {"_Z4bmodPKdS0_Pdiiii", "_ZN12_GLOBAL__N_111NoSimulatorEPKc", "main",
                                  "_ZNSt6vectorIiSaIiEE9push_backERKi", "_Z3fooPc.isra.0", "_ZL4nestv.part.0",
                                  "_ZNK3Foo3barEv", "_ZN3FooC2Ev", "_GLOBAL__sub_I_main", "__libc_start_main",
                                  "_ZZ4mainE1x", "_Z1fIiEvT_", "_ZdlPvj", "_Zbad"}) {
        EXPECT_EQ(DisplayName(raw), CxaDemangled(raw)) << raw;
    }
    EXPECT_EQ(DisplayName("_Z4bmodPKdS0_Pdiiii"), "bmod(double const*, double const*, double*, int, int, int, int)");
}

TEST(DisplayName, AnUnmangledNameIsNoType) {
    for (const std::string raw : {"f", "i", "d", "Pc"}) EXPECT_EQ(DisplayName(raw), raw);
}

TEST(DisplayName, EscapesWhatCouldForgeALineOrMoveTheTerminal) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"two\nlines", "two\\x0alines"},   {"\x1b[2J", "\\x1b[2J"},     {"back\\slash", "back\\\\slash"},
        {"tab\tcr\r", "tab\\x09cr\\x0d"}, {"del\x7f", "del\\x7f"},     {"\x01\x1f ", "\\x01\\x1f "},
        {"caf\xc3\xa9", "caf\xc3\xa9"},   {"plain_name", "plain_name"},
    };
    for (const auto &[raw, shown] : rows) EXPECT_EQ(DisplayName(raw), shown);
    // After demangling too: a source name may hold any byte but the terminator.
    EXPECT_EQ(DisplayName("_Z3a\nbv"), Escaped(CxaDemangled("_Z3a\nbv")));
    EXPECT_NE(DisplayName("_Z3a\nbv").find("\\x0a"), std::string::npos);
}

// The number of levels at which the doubling name's demangled text first passes the bound.
int LevelsPastTheBound() {
    int levels = 1;
    while (CxaDemangled(elf_builder::DoublingName(levels)).size() <= kMaxDemangled) ++levels;
    return levels;
}

TEST(DisplayName, BoundedOutput) {
    const int past = LevelsPastTheBound();
    ASSERT_GT(past, 2);
    const std::string within = elf_builder::DoublingName(past - 1), beyond = elf_builder::DoublingName(past);
    EXPECT_EQ(DisplayName(within), CxaDemangled(within));  // up to the bound: demangled
    EXPECT_EQ(DisplayName(beyond), beyond);                 // past it: as it is
    // 2^60 levels' worth would take all memory: shown mangled, at once.
    const std::string huge = elf_builder::DoublingName(60);
    EXPECT_EQ(DisplayName(huge), huge);
    // A name too long to hand to the demangler at all.
    const std::string longest = "_Z" + std::to_string(5000) + std::string(5000, 'x') + "v";
    EXPECT_EQ(DisplayName(longest), longest);
}

TEST(PlainName, OfAGlobalFunction) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"_Z4bmodPKdS0_Pdiiii", "bmod"}, {"_Z3lu0Pdii", "lu0"}, {"daxpy", "daxpy"}, {"_ZN2ns1fEv", ""},
        {"_Z4bmodIiEvv", ""}, {"_Z", ""}, {"_Z0v", ""}, {"_Z5abc", ""}, {"_Z3abc", "abc"},
        {"_Z99999999999999999999999x", ""}, {"", ""},
    };
    for (const auto &[raw, plain] : rows) EXPECT_EQ(PlainName(raw), plain) << raw;
}

}  // namespace
