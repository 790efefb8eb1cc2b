// The text's tables alone, over small texts that tests/sim/elf_builder.h writes: a table of blocks with their
// known figures (loads, stores, a block across a function boundary, one clipped at its segment's end, a
// service's entry, the zero words past the file's bytes), the figures kept per start word while the size stays,
// the loads and stores of every kind of word, and texts whose segments would have made the old tables huge or
// read past them (a 2-byte segment, a last partial word, segments 255 MiB apart, 96 MiB of zero words).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "elf_builder.h"
#include "guest/elf_image.h"
#include "core/text_table.h"

namespace {

using elf_builder::Image;

struct Want {
    uint32_t instructions, loads, stores;
    int32_t function, service;
};

struct BlockRow {
    uint32_t address, size;
    std::optional<Want> want;  // none: not in the text's words
};

void ExpectBlocks(TextTable &table, const std::vector<BlockRow> &rows) {
    for (const BlockRow &row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "block at 0x" << row.address << " of 0x" << row.size);
        const BlockFigures *got = table.Lookup(row.address, row.size);
        if (!row.want) {
            EXPECT_EQ(got, nullptr);
            continue;
        }
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->instructions, row.want->instructions);
        EXPECT_EQ(got->loads, row.want->loads);
        EXPECT_EQ(got->stores, row.want->stores);
        EXPECT_EQ(got->function, row.want->function);
        EXPECT_EQ(got->service, row.want->service);
    }
}

// Small()'s text at 0x400000: addiu, lw, sw, nop, ldc1, sdc1, ldxc1, jr; its functions main, bmod, nest and
// zavi_fetch_op (1 to 4) of two words each. A service (number 7) starts at zavi_fetch_op.
TextTable SmallTable(const ElfImage &elf) {
    return TextTable(elf, [](uint32_t address) { return address == 0x400018 ? 7 : -1; });
}

TEST(TextTable, FiguresOfBlocks) {
    const ElfImage elf = ElfImage::Parse(elf_builder::Small().Build().bytes);
    TextTable table = SmallTable(elf);
    EXPECT_EQ(table.words(), 8u);
    ExpectBlocks(table, {
        {0x400000, 8, Want{2, 1, 0, 1, -1}},
        {0x400004, 8, Want{2, 1, 1, 1, -1}},   // across main and bmod: main's
        {0x400000, 32, Want{8, 3, 2, 1, -1}},  // the same start, another size
        {0x400010, 12, Want{3, 2, 1, 3, -1}},
        {0x400018, 8, Want{2, 1, 0, 4, 7}},    // the service's entry
        {0x40001c, 64, Want{1, 0, 0, 4, -1}},  // clipped at the segment's end
        {0x400008, 6, Want{1, 0, 1, 2, -1}},   // whole words only
        {0x400008, 0, Want{0, 0, 0, 2, -1}},
        {0x400000, 8, Want{2, 1, 0, 1, -1}},   // back to the first size
        {0x400020, 4, std::nullopt},
        {0x3ffffc, 8, std::nullopt},
        {0, 4, std::nullopt},
        {0xfffffffc, 4, std::nullopt},
    });
}

TEST(TextTable, KeepsABlocksFiguresWhereItStarts) {
    const ElfImage elf = ElfImage::Parse(elf_builder::Small().Build().bytes);
    TextTable table = SmallTable(elf);
    const BlockFigures *first = table.Lookup(0x400004, 12);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(table.Lookup(0x400004, 12), first);
    EXPECT_EQ(first->instructions, 3u);
    EXPECT_EQ(table.Lookup(0x400004, 4)->instructions, 1u);  // recomputed for another size
    EXPECT_EQ(table.Lookup(0x400004, 12)->stores, 1u);
    EXPECT_EQ(table.Lookup(0x400004, 4)->stores, 0u);
}

TEST(TextTable, WordsPastTheFileBytesAreZeroWords) {
    Image image = elf_builder::Small();
    image.segments[0].memsz = 48;
    image.symbols.push_back({"tail", 0x400020, 8});
    const ElfImage elf = ElfImage::Parse(image.Build().bytes);
    TextTable table(elf, [](uint32_t address) { return address == 0x400018 ? 7 : address == 0x400024 ? 9 : -1; });
    EXPECT_EQ(table.words(), 8u);  // the file's words only
    ExpectBlocks(table, {
        {0x400018, 32, Want{6, 1, 0, 4, 7}},  // into the zero words
        {0x400020, 8, Want{2, 0, 0, 5, -1}},
        {0x400024, 64, Want{3, 0, 0, 5, 9}},  // a service there too, clipped at the segment's end
        {0x400028, 4, Want{1, 0, 0, 0, -1}},  // outside every symbol
        {0x400020, 4, Want{1, 0, 0, 5, -1}},
        {0x400030, 4, std::nullopt},
    });
}

TEST(TextTable, ManyZeroWordsMakeNoTables) {
    Image image = elf_builder::Small();
    image.segments[0].memsz = 0x6000000;
    image.segments[1].vaddr = 0x6400000;
    image.segments[2].vaddr = 0x6400008;
    const ElfImage elf = ElfImage::Parse(image.Build().bytes);
    TextTable table = SmallTable(elf);
    EXPECT_EQ(table.words(), 8u);
    ExpectBlocks(table, {
        {0x400000, 32, Want{8, 3, 2, 1, -1}},
        {0x3000000, 16, Want{4, 0, 0, 0, -1}},
        {0x63ffffc, 16, Want{1, 0, 0, 0, -1}},
        {0x6400000, 4, std::nullopt},
    });
}

TEST(TextTable, ATwoByteSegmentHasNoWords) {
    Image image = elf_builder::Small();
    image.segments.push_back({0x500000, {0x8f, 0xbf}, 0, PF_R | PF_X, PT_LOAD});
    const ElfImage elf = ElfImage::Parse(image.Build().bytes);
    TextTable table = SmallTable(elf);
    EXPECT_EQ(table.words(), 8u);
    ExpectBlocks(table,
                 {{0x500000, 4, std::nullopt}, {0x500000, 2, std::nullopt}, {0x400000, 4, Want{1, 0, 0, 1, -1}}});
}

TEST(TextTable, TheLastPartialWordHasNoEntry) {
    Image image = elf_builder::Small();
    image.segments[0].bytes.resize(30);
    const ElfImage elf = ElfImage::Parse(image.Build().bytes);
    TextTable table = SmallTable(elf);
    EXPECT_EQ(table.words(), 7u);
    ExpectBlocks(table, {{0x400018, 8, Want{1, 1, 0, 4, 7}}, {0x40001c, 4, std::nullopt}});
}

TEST(TextTable, SegmentsFarApartMakeSmallTables) {
    Image image = elf_builder::Small();
    image.entry = 0x1000;
    image.segments[0].vaddr = 0x1000;
    image.segments.push_back({kImageLimit - 0x10000, image.segments[0].bytes, 0, PF_R | PF_X, PT_LOAD});
    const ElfImage elf = ElfImage::Parse(image.Build().bytes);
    TextTable table(elf, [](uint32_t address) { return address == kImageLimit - 0x10000 + 8 ? 2 : -1; });
    EXPECT_EQ(table.words(), 16u);
    ExpectBlocks(table, {
        {0x1000, 32, Want{8, 3, 2, 0, -1}},
        {0x101c, 64, Want{1, 0, 0, 0, -1}},  // clipped at the first segment's end, not run into the second
        {0x1020, 4, std::nullopt},
        {0x8000000, 4, std::nullopt},
        {kImageLimit - 0x10004, 4, std::nullopt},
        {kImageLimit - 0x10000 + 4, 8, Want{2, 1, 1, 0, -1}},
        {kImageLimit - 0x10000 + 8, 4, Want{1, 0, 1, 0, 2}},
        {kImageLimit - 0x10000 + 28, 8, Want{1, 0, 0, 0, -1}},
        {kImageLimit - 0x10000 + 32, 4, std::nullopt},
    });
}

TEST(TextTable, AdjacentSegmentsClipAtTheirOwnEnds) {
    Image image = elf_builder::Small();
    image.segments.push_back({0x400020, image.segments[0].bytes, 0, PF_R | PF_X, PT_LOAD});
    const ElfImage elf = ElfImage::Parse(image.Build().bytes);
    TextTable table = SmallTable(elf);
    EXPECT_EQ(table.words(), 16u);
    ExpectBlocks(table, {
        {0x400018, 32, Want{2, 1, 0, 4, 7}},
        {0x400020, 32, Want{8, 3, 2, 0, -1}},
        {0x40003c, 8, Want{1, 0, 0, 0, -1}},
        {0x400040, 4, std::nullopt},
    });
}

TEST(TextTable, LoadsAndStoresOfEveryKind) {
    enum Kind { kNeither, kLoad, kStore };
    const auto op = [](uint32_t major) { return major << 26; };
    const auto cop1x = [](uint32_t function) { return (0x13u << 26) | function; };
    const std::map<uint32_t, Kind> words = {
        {op(0x20), kLoad},  {op(0x21), kLoad},  {op(0x22), kLoad},  {op(0x23), kLoad},   {op(0x24), kLoad},
        {op(0x25), kLoad},  {op(0x26), kLoad},  {op(0x30), kLoad},  {op(0x31), kLoad},   {op(0x35), kLoad},
        {op(0x28), kStore}, {op(0x29), kStore}, {op(0x2a), kStore}, {op(0x2b), kStore},  {op(0x2e), kStore},
        {op(0x38), kStore}, {op(0x39), kStore}, {op(0x3d), kStore}, {cop1x(0x0), kLoad}, {cop1x(0x1), kLoad},
        {cop1x(0x5), kLoad}, {cop1x(0x8), kStore}, {cop1x(0x9), kStore}, {cop1x(0xd), kStore},
        {op(0x27), kNeither}, {op(0x2f), kNeither}, {op(0x32), kNeither}, {op(0x33), kNeither},
        {op(0x36), kNeither}, {op(0x3a), kNeither}, {op(0x3e), kNeither}, {op(0x1f), kNeither},
        {cop1x(0x2), kNeither}, {cop1x(0xf), kNeither}, {cop1x(0x21), kNeither}, {cop1x(0x29), kNeither},
        {0, kNeither}, {0x03e00008, kNeither}, {0x27bdffe0, kNeither},
        {0x8fbf001c, kLoad}, {0xafbf0018, kStore}, {0xd7a00008, kLoad}, {0xf7a00010, kStore},
    };
    for (const auto &[word, kind] : words) {
        EXPECT_EQ(TextTable::IsLoad(word), kind == kLoad) << std::hex << word;
        EXPECT_EQ(TextTable::IsStore(word), kind == kStore) << std::hex << word;
    }
    // And as a text: the block's counts are the table's.
    Image image = elf_builder::Small();
    std::vector<uint32_t> text;
    uint32_t loads = 0, stores = 0;
    for (const auto &[word, kind] : words) {
        text.push_back(word);
        loads += kind == kLoad;
        stores += kind == kStore;
    }
    image.segments[0].bytes = elf_builder::Words(text);
    const ElfImage elf = ElfImage::Parse(image.Build().bytes);
    TextTable table = SmallTable(elf);
    const uint32_t n = static_cast<uint32_t>(text.size());
    // The words hold cache (op 0x2f), which user code may not run: the block stops before it runs.
    ExpectBlocks(table, {{0x400000, 4 * n, Want{n, loads, stores, 1, TextTable::kPrivileged}}});
}

// A block that holds a word of coprocessor 0 or cache stops before it runs (its `service` says so), unless a
// service starts there; the same start of another size without such a word does not.
TEST(TextTable, ABlockWithAPrivilegedWordStopsUnlessAServiceStartsThere) {
    const uint32_t mfc0 = 0x40086000, tlbwr = 0x42000006, wait = 0x42000020, cache = 0xbd000000;
    for (const uint32_t word : {mfc0, tlbwr, wait, cache}) EXPECT_TRUE(TextTable::IsPrivileged(word)) << std::hex << word;
    for (const uint32_t word : {0x7c03e83bu, 0x0000000fu, 0xcc000000u, 0x03e00008u, 0x46200000u})  // rdhwr, sync,
        EXPECT_FALSE(TextTable::IsPrivileged(word)) << std::hex << word;                            // pref, jr, add.d
    Image image = elf_builder::Small();
    image.segments[0].bytes = elf_builder::Words({0, 0, mfc0, 0, 0, 0, cache, 0});
    const ElfImage elf = ElfImage::Parse(image.Build().bytes);
    TextTable table = SmallTable(elf);
    ExpectBlocks(table, {
        {0x400000, 8, Want{2, 0, 0, 1, -1}},
        {0x400000, 12, Want{3, 0, 0, 1, TextTable::kPrivileged}},
        {0x400000, 8, Want{2, 0, 0, 1, -1}},  // the figures of that size again
        {0x400018, 8, Want{2, 0, 0, 4, 7}},   // the service's entry: the service runs, not the word
        {0x400014, 8, Want{2, 0, 0, 3, TextTable::kPrivileged}},
    });
    const uint32_t words[] = {0, wait, cache};
    EXPECT_EQ(TextTable::FirstPrivileged(0x1000, words), 0x1004u);
    EXPECT_EQ(TextTable::FirstPrivileged(0x1000, std::span<const uint32_t>(words, 1)), std::nullopt);
}

}  // namespace
