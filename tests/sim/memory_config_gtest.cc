// A cache level's description: every geometry read with its sizes, and every one that cannot be built
// refused with what is wrong.
#include <gtest/gtest.h>

#include <string>

#include "support/error.h"
#include "memory/memory_config.h"

namespace {

// Both tests feed tables of SIZE:LINE:WAYS strings to CacheGeometry::Parse. Accepted strings are
// compared field by field with the expected numbers, refused ones by the full text of the SimError
// they throw. The second test ends by calling CacheGeometry::Check on bare numbers, without any
// parsing. Each row runs under SCOPED_TRACE, so a failure names the string that caused it.
TEST(MemoryConfig, GeometriesAreParsedWithTheirSizes) {
    struct Row {
        const char *text;
        uint64_t size, line, ways;
    };
    // Suffixes are binary and taken in either case, on LINE as well as SIZE: 4K is 4096. The last
    // row is a single set, 32768 / (64 * 512) = 1.
    const Row rows[] = {{"32K:64:8", 32768, 64, 8},
                        {"4k:4:1", 4096, 4, 1},
                        {"1M:4K:2", 1 << 20, 4096, 2},
                        {"1m:4096:256", 1 << 20, 4096, 256},
                        {"1024M:64:8", uint64_t{1} << 30, 64, 8},
                        {"1G:64:8", uint64_t{1} << 30, 64, 8},
                        {"1g:4:1", uint64_t{1} << 30, 4, 1},
                        {"32K:64:512", 32768, 64, 512}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        const CacheGeometry g = CacheGeometry::Parse(r.text);
        EXPECT_EQ(g.size, r.size);
        EXPECT_EQ(g.line, r.line);
        EXPECT_EQ(g.ways, r.ways);
        // The text is kept as it was spelled: "4k:4:1" is not rewritten as 4096 or 4K.
        EXPECT_EQ(g.text, r.text);
    }
    // The largest associativity: one set of every 4-byte line of a 1G cache.
    EXPECT_EQ(CacheGeometry::Parse("1024M:4:268435456").ways, uint64_t{1} << 28);
}

TEST(MemoryConfig, GeometriesThatCannotBeBuiltAreRefused) {
    const std::string shape = "--cache wants SIZE:LINE:WAYS, e.g. 32K:64:8";
    const std::string line = "--cache: the line must be a power of two from 4 to 4096 bytes";
    // One message covers several failures: 3K:64:8 gives 3072 / 512 = 6 sets, no power of two,
    // while 32K:64:1024 needs 65536 bytes for a single set.
    const std::string sets = "--cache: SIZE / (LINE * WAYS) must be a whole power of two (sets), SIZE at most 1G";
    const std::string size = "--cache: SIZE too large (at most 1G)";
    const std::string ways = "--cache: WAYS too large (at most 268435456, the lines of a 1G cache of 4-byte lines)";
    struct Row {
        const char *text;
        std::string message;
    };
    // Some rows break two rules and so pin the order of the checks: 2048M:48:8 must report the
    // line, not the size, and 64:64:268435457 the ways, not the sets. Suffixed sizes can pass 2^64
    // only once scaled: 18014398509481984K is 2^54 * 2^10.
    const Row rows[] = {
        {"32K", shape},
        {"32K:64", shape},
        {"", shape},
        {"big:64:8", "--cache: size 'big' is no number"},
        {"32K::8", "--cache: line '' is no number"},
        {"32K:64:", "--cache: ways '' is no number"},
        {"-64:64:8", "--cache: size '-64' is no number"},
        {" 32K:64:8", "--cache: size ' 32K' is no number"},
        {"32KB:64:8", "--cache: size '32KB' is no size (a number, with K, M or G)"},
        {"1T:64:8", "--cache: size '1T' is no size (a number, with K, M or G)"},
        {"2G:64:8", size},
        {"32K:64:8:1", "--cache: ways '8:1' is no size (a number, with K, M or G)"},
        {"32K:48:8", line},
        {"32K:2:1", line},
        {"32K:0:1", line},
        {"32K:8192:1", line},
        {"32K:8K:1", line},
        {"2048M:48:8", line},
        {"32K:64:0", sets},
        {"3K:64:8", sets},
        {"32K:64:3", sets},
        {"32K:64:1024", sets},
        {"0:64:1", sets},
        {"2:4:1", sets},
        {"1025M:64:8", size},
        {"2048M:64:8", size},
        {"4294967296:64:8", size},
        {"64:64:288230376151711744", ways},  // LINE * WAYS is 2^64: 0 in 64 bits
        {"64:64:268435457", ways},
        {"64:64:18446744073709551615", ways},
        {"18446744073709551616:64:8", "--cache: SIZE too large: '18446744073709551616' is past 2^64"},
        {"99999999999999999999999:64:8", "--cache: SIZE too large: '99999999999999999999999' is past 2^64"},
        {"18014398509481984K:64:8", "--cache: SIZE too large: '18014398509481984K' is past 2^64"},
        {"17592186044416M:64:8", "--cache: SIZE too large: '17592186044416M' is past 2^64"},
        {"32K:18446744073709551616:8", "--cache: LINE too large: '18446744073709551616' is past 2^64"},
        {"32K:64:18446744073709551616", "--cache: WAYS too large: '18446744073709551616' is past 2^64"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        try {
            // Only a throw passes; a normal return reaches ADD_FAILURE, which is not fatal, so the
            // remaining rows still run.
            CacheGeometry::Parse(r.text);
            ADD_FAILURE() << "accepted";
        } catch (const SimError &e) {
            EXPECT_EQ(e.what(), r.message);
        }
    }
    // The same checks guard a geometry that did not come from Parse.
    CacheGeometry g;
    g.size = 64;
    g.line = 64;
    // 64 * 2^58 is 2^64, which wraps to 0 in 64 bits, so WAYS has to be bounded before the product
    // is used as a divisor.
    g.ways = uint64_t{1} << 58;
    EXPECT_THROW(CacheGeometry::Check(g.size, g.line, g.ways), SimError);
    // With one way the same size and line make exactly one set, which shows that WAYS alone caused
    // the throw above.
    g.ways = 1;
    EXPECT_NO_THROW(CacheGeometry::Check(g.size, g.line, g.ways));
}

}  // namespace
