// The dies' map alone: the die of every processor, past the map too, and
// each die's processors as a mask.
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "memory/die_map.h"

namespace {

TEST(DieMap, EachProcessorIsOnItsDieAndThoseBeyondTheMapOnTheirNumberModuloItsOwn) {
    const DieMap one;
    EXPECT_EQ(one.dies(), 1u);
    EXPECT_EQ(one.die(63), 0u);
    EXPECT_EQ(one.mask(0), ~uint64_t{0});
    // 15 processors, 0-7 and 8-14: processor 15 is processor 0's die, 23 processor 8's.
    std::vector<uint32_t> first, second;
    for (uint32_t p = 0; p < 8; ++p) first.push_back(p);
    for (uint32_t p = 8; p < 15; ++p) second.push_back(p);
    const DieMap two({first, second});
    EXPECT_EQ(two.dies(), 2u);
    const struct {
        int32_t p;
        uint32_t die;
    } rows[] = {{0, 0}, {7, 0}, {8, 1}, {14, 1}, {15, 0}, {22, 0}, {23, 1}, {29, 1}, {30, 0}, {44, 1}, {63, 0}};
    for (const auto &r : rows) EXPECT_EQ(two.die(r.p), r.die) << r.p;
    EXPECT_EQ(two.mask(0) | two.mask(1), ~uint64_t{0});
    EXPECT_EQ(two.mask(0) & two.mask(1), 0u);
    EXPECT_EQ(two.mask(0) & 0x7fff, 0xffu);
    // A map in any order of processors and dies.
    const DieMap shuffled({{3, 1}, {0, 2}});
    EXPECT_EQ(shuffled.die(0), 1u);
    EXPECT_EQ(shuffled.die(1), 0u);
    EXPECT_EQ(shuffled.die(6), 1u);  // 6 mod 4 = 2
}

}  // namespace
