// The image reader alone, on images that tests/sim/elf_builder.h writes: every refusal as a row (each with the
// message that names its cause), the good path (entry, segments, thread-local template, functions by address,
// symbols by their own names), the categories by plain name and by source file, and a function whose name
// would demangle without end shown mangled.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "elf_builder.h"
#include "guest/elf_image.h"
#include "support/error.h"

namespace {

using elf_builder::Built;
using elf_builder::Image;

// Turns the outcome of a parse into one string, so that a row which parses by mistake fails its
// comparison with "(parsed)" in the output. Only SimError is caught: an exception of another type
// escapes to the test framework and fails the test.
std::string Refusal(const std::vector<uint8_t> &bytes) {
    try {
        ElfImage::Parse(bytes);
    } catch (const SimError &e) {
        return e.what();
    }
    return "(parsed)";
}

// One refusal: a change to the small image, a change to its written bytes, and the start of the
// message expected. An edit suits what the builder can lay out, such as a further segment; a patch
// suits what it would not write, such as a file size that differs from the number of bytes
// present.
struct RefusalRow {
    const char *name;
    std::function<void(Image &)> edit;   // of the small good image, before it is written
    std::function<void(Built &)> patch;  // of its bytes, after
    std::string message;
};

// Found by argument-dependent lookup when the framework prints a parameter, which is why it stands
// in the row's own namespace. Without it a failure would show the row as raw bytes.
void PrintTo(const RefusalRow &row, std::ostream *out) { *out << row.name; }

// The fillers for rows that change just one side. They are real functions because the test calls
// both members unconditionally, and calling an empty std::function throws.
void NoEdit(Image &) {}
void NoPatch(Built &) {}

// The same index serves Image::segments in an edit and Built::Phdr in a patch, since the builder
// writes one program header for each segment, in order. Rows that need a further segment append
// it, which keeps these three in place.
constexpr uint32_t kTextHeader = 0;  // Small()'s program headers: the text, the data, the thread-local template
constexpr uint32_t kDataHeader = 1;
constexpr uint32_t kTlsHeader = 2;

// The rows run through one test body, each on a fresh copy of the small image.
std::vector<RefusalRow> RefusalRows() {
    // The returned closure outlives this call, so it captures by value. The offset is worked out
    // only when the patch runs, because the header table's place is known only from the Built it
    // is given.
    const auto ph = [](uint32_t header, size_t field, uint32_t value) {
        return [=](Built &b) { b.Set32(b.Phdr(header) + field, value); };
    };
    // The ELF header starts at file offset 0, so a field's offsetof is already its place in the
    // file. The two widths must be kept apart: Set32 on a two-byte field such as e_phnum would
    // overwrite the field after it as well.
    const auto eh32 = [](size_t field, uint32_t value) { return [=](Built &b) { b.Set32(field, value); }; };
    const auto eh16 = [](size_t field, uint32_t value) { return [=](Built &b) { b.Set16(field, value); }; };
    // Sections are numbered as the builder writes them: 0 is the null one, 1 the symbol table, 2
    // its string table.
    const auto sh = [](uint32_t section, size_t field, uint32_t value) {
        return [=](Built &b) { b.Set32(b.Shdr(section) + field, value); };
    };
    // Several values are chosen to wrap in 32 bits. A program header offset of 0xfffffff0 plus
    // three entries of 32 bytes is 0x100000050, which cut to 32 bits is 0x50, well inside the
    // file; a range check in 32-bit arithmetic would let it through. The data segment's offset
    // 0xfffffff8 plus its 16 bytes wraps to 8 in the same way. The overlap row is a near miss
    // instead: data at 0x40001c meets just the last word of the text, which ends at 0x400020.
    return {
        {"NotElf", NoEdit, [](Built &b) { b.bytes[1] = 'X'; }, "not an ELF file"},
        {"ShorterThanItsHeader", NoEdit, [](Built &b) { b.bytes.resize(40); }, "not an ELF file"},
        {"Elf64", [](Image &i) { i.elf_class = ELFCLASS64; }, NoPatch, "not a 32-bit big-endian MIPS executable"},
        {"LittleEndian", [](Image &i) { i.data = ELFDATA2LSB; }, NoPatch, "not a 32-bit big-endian MIPS executable"},
        {"NotMips", [](Image &i) { i.machine = EM_X86_64; }, NoPatch, "not a 32-bit big-endian MIPS executable"},
        {"SharedObject", [](Image &i) { i.type = ET_DYN; }, NoPatch, "not an executable (ELF type 3)"},
        {"Interpreter", [](Image &i) { i.segments.push_back({0x420000, {'/', 0}, 0, PF_R, PT_INTERP}); }, NoPatch,
         "not a static executable"},
        {"DynamicSection", [](Image &i) { i.segments.push_back({0x420000, {0, 0, 0, 0}, 0, PF_R, PT_DYNAMIC}); },
         NoPatch, "not a static executable"},
        {"ProgramHeadersOutOfTheFile", NoEdit, eh32(offsetof(Elf32_Ehdr, e_phoff), 0xfffffff0),
         "the image is cut short: its program headers lie beyond the end of the file"},
        {"ProgramHeadersPastTheEnd", NoEdit, eh16(offsetof(Elf32_Ehdr, e_phnum), 0xfff0),
         "the image is cut short: its program headers lie beyond the end of the file"},
        {"ProgramHeadersTooSmall", NoEdit, eh16(offsetof(Elf32_Ehdr, e_phentsize), 16),
         "the image's program headers are malformed (entries of 16 bytes, less than 32)"},
        {"SectionHeadersOutOfTheFile", NoEdit, eh32(offsetof(Elf32_Ehdr, e_shoff), 0xffffff00),
         "the image is cut short: its section headers lie beyond the end of the file"},
        {"SectionHeadersTooSmall", NoEdit, eh16(offsetof(Elf32_Ehdr, e_shentsize), 8),
         "the image's section headers are malformed"},
        {"SegmentBytesPastTheFile", NoEdit, ph(kTextHeader, offsetof(Elf32_Phdr, p_filesz), 0x7fffffff),
         "a segment lies beyond the end of the file"},
        {"SegmentOffsetPastTheFile", NoEdit, ph(kDataHeader, offsetof(Elf32_Phdr, p_offset), 0xfffffff8),
         "a segment lies beyond the end of the file"},
        {"SegmentPastTheAddressSpace", NoEdit,
         [](Built &b) {
             // The end, 0xfffff000 + 0x2000, is 0x100001000 and would wrap to 0x1000. The start
             // also lies above the simulator's limit, so this row fixes which of the two messages
             // is given.
             b.Set32(b.Phdr(kDataHeader) + offsetof(Elf32_Phdr, p_vaddr), 0xfffff000);
             b.Set32(b.Phdr(kDataHeader) + offsetof(Elf32_Phdr, p_memsz), 0x2000);
         },
         "the segment at 0xfffff000 of 8192 bytes passes the end of the address space"},
        {"FileSizeAboveMemorySize", NoEdit, ph(kTextHeader, offsetof(Elf32_Phdr, p_memsz), 8),
         "the segment at 0x00400000: its file size (32) exceeds its memory size (8)"},
        {"SegmentsOverlap", [](Image &i) { i.segments[kDataHeader].vaddr = 0x40001c; }, NoPatch,
         "the segments at 0x00400000 and 0x0040001c overlap"},
        {"SegmentAtTheSimulatorsMemory", [](Image &i) { i.segments[kDataHeader].vaddr = kImageLimit; }, NoPatch,
         "the segment at 0x10000000 reaches 0x10000000 or above, where the simulator keeps the guest's heap, "
         "mappings and stacks"},
        {"SegmentReachingTheSimulatorsMemory",
         [](Image &i) {
             // The start is below the limit but the memory size of 0x100 carries the end to
             // 0x100000f0, so it is the end that must be checked, not the start alone.
             i.segments[kDataHeader].vaddr = kImageLimit - 0x10;
             // The template moves with the data, so that its 0x20 bytes still lie in a loaded
             // segment and the limit stays the only fault.
             i.segments[kTlsHeader].vaddr = kImageLimit - 0x10;
         },
         NoPatch, "the segment at 0x0ffffff0 reaches 0x10000000 or above"},
        {"NoExecutableSegment", [](Image &i) { i.segments[kTextHeader].flags = PF_R; }, NoPatch,
         "no executable segment"},
        {"EntryOutsideTheText", [](Image &i) { i.entry = 0x410000; }, NoPatch,
         "the entry point 0x00410000 lies outside every executable segment's whole words"},
        {"EntryNotOnAWord", [](Image &i) { i.entry = 0x400002; }, NoPatch,
         "the entry point 0x00400002 lies outside every executable segment's whole words"},
        {"EntryInTheLastPartialWord",
         [](Image &i) {
             // Thirty bytes are seven whole words and two bytes over. The entry at offset 28 is
             // aligned and inside the segment, yet an instruction read there would need bytes up
             // to offset 32.
             i.segments[kTextHeader].bytes.resize(30);
             i.entry = 0x40001c;
         },
         NoPatch, "the entry point 0x0040001c lies outside every executable segment's whole words"},
        {"EntryInATwoByteSegment",
         [](Image &i) {
             // Two bytes hold no whole word, so even the default entry at the segment's start is
             // refused. A check written as size minus 4 would wrap here to 0xfffffffe and accept
             // it.
             i.segments[kTextHeader].bytes.resize(2);
             i.segments[kTextHeader].memsz = 2;
         },
         NoPatch, "the entry point 0x00400000 lies outside every executable segment's whole words"},
        {"TlsFileSizeAboveMemorySize", NoEdit, ph(kTlsHeader, offsetof(Elf32_Phdr, p_memsz), 4),
         "the thread-local template's file size (8) exceeds its memory size (4)"},
        {"TlsTooLarge", NoEdit, ph(kTlsHeader, offsetof(Elf32_Phdr, p_memsz), 0xfffffff0),
         "the thread-local template of 4294967280 bytes is too large"},
        {"TlsAlignmentNotAPowerOfTwo", NoEdit, ph(kTlsHeader, offsetof(Elf32_Phdr, p_align), 24),
         "the thread-local template's alignment (24) is not a power of two up to 4096"},
        {"TlsAlignmentTooLarge", NoEdit, ph(kTlsHeader, offsetof(Elf32_Phdr, p_align), 0x80000000),
         "the thread-local template's alignment (2147483648) is not a power of two up to 4096"},
        {"TlsTemplateNotLoaded", [](Image &i) { i.segments[kTlsHeader].vaddr = 0x500000; }, NoPatch,
         "the thread-local template at 0x00500000 lies in no loaded segment"},
        {"Stripped", [](Image &i) { i.symbol_table = false; }, NoPatch,
         "no symbol table (a stripped image): its services cannot be found"},
        {"SymbolTableOutOfTheFile", NoEdit, sh(1, offsetof(Elf32_Shdr, sh_offset), 0xffffff00),
         "the image is cut short: its symbol table lies beyond the end of the file"},
        {"SymbolTablePastTheEnd", NoEdit, sh(1, offsetof(Elf32_Shdr, sh_size), 0x7ffffff0),
         "the image is cut short: its symbol table lies beyond the end of the file"},
        {"SymbolTableEntriesTooSmall", NoEdit, sh(1, offsetof(Elf32_Shdr, sh_entsize), 8),
         "the image's symbol table is malformed (entries of 8 bytes)"},
        {"StringTableMissing", NoEdit, sh(1, offsetof(Elf32_Shdr, sh_link), 7),
         "the symbol table's string table (section 7) does not exist"},
        {"StringTableOutOfTheFile", NoEdit, sh(2, offsetof(Elf32_Shdr, sh_size), 0x7ffffff0),
         "the image is cut short: its symbol table's string table lies beyond the end of the file"},
        {"TooManySegments",  // one page each, a page apart: each a region of the engine of its own
         [](Image &i) {
             // These come on top of the two loadable segments already there. The last starts at
             // 0x1000000 + 0x2000 * 63 = 0x107e000, above the data and below the simulator's
             // limit, so neither an overlap nor the limit can be the cause.
             for (uint32_t k = 0; k < ElfImage::kMostSegments; ++k)
                 i.segments.push_back({0x1000000 + 0x2000 * k, {0, 0, 0, 0}, 0, PF_R | PF_W});
         },
         NoPatch, "more than 64 loadable segments"},
        {"TooManyFunctions",
         [](Image &i) {
             // The loop passes the bound by one without counting the small image's own functions.
             // All the added symbols share one name and address, so the bound is on the symbols
             // read, not on distinct functions.
             for (uint32_t k = 0; k <= ElfImage::kMostFunctions; ++k) i.symbols.push_back({"f", 0x400000, 4});
         },
         NoPatch, "more than 262144 function symbols"},
        {"NameOutsideTheStringTable", NoEdit, [](Built &b) { b.Set32(b.Sym(0), 0x10000); },
         "a symbol's name lies outside its string table"},
        {"NameWithoutItsTerminator", NoEdit,
         [](Built &b) {  // the table ends before the last name's terminator (the last symbol is a function)
             // Only the declared size shrinks; the zero byte is still in the file. The last name
             // starts inside the table, unlike in the row before, and a reader that looked for the
             // terminator in the file rather than in the table would miss the fault.
             const uint32_t at = b.Shdr(2) + offsetof(Elf32_Shdr, sh_size);
             b.Set32(at, b.Get32(at) - 1);
         },
         "a symbol's name has no terminator in its string table"},
    };
}

// Holds no state; TEST_P needs a fixture class of its own, apart from the plain ElfImage tests.
class Refusals : public testing::TestWithParam<RefusalRow> {};

// The order is fixed: the edit must come before Build, which reads the image, and the patch after
// it, because it needs the offsets that Build records.
TEST_P(Refusals, NameTheCause) {
    Image image = elf_builder::Small();
    GetParam().edit(image);
    Built built = image.Build();
    GetParam().patch(built);
    // A row may give just the beginning of a long message. Comparing the cut text, rather than
    // testing for a prefix, makes a failure show what was said instead.
    EXPECT_EQ(Refusal(built.bytes).substr(0, GetParam().message.size()), GetParam().message);
}

// The row's name becomes the last part of the test's name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(ElfImage, Refusals, testing::ValuesIn(RefusalRows()),
                         [](const testing::TestParamInfo<RefusalRow> &info) { return std::string(info.param.name); });

// The control for the rows above: the unchanged image is accepted, so each refusal comes from its
// row's own change.
TEST(ElfImage, TheSmallImageParses) { EXPECT_EQ(Refusal(elf_builder::Small().Build().bytes), "(parsed)"); }

// Load puts the path it was given before the message, for its own refusals and for those of the
// parser alike.
TEST(ElfImage, LoadNamesThePath) {
    const std::string missing = testing::TempDir() + "/elf-image-missing";
    try {
        ElfImage::Load(missing);
        // Reached only if nothing was thrown; without it a load that succeeds would pass
        // unnoticed.
        ADD_FAILURE() << "loaded";
    } catch (const SimError &e) {
        EXPECT_EQ(std::string(e.what()), missing + ": no such file, or it cannot be read");
    }
    const std::string text = testing::TempDir() + "/elf-image-text";
    // The temporary stream closes at the end of the statement, so the text is on file before Load
    // reads it. At 69 bytes it is longer than the 52 of an ELF header, so its first bytes, not its
    // length, are what is wrong.
    std::ofstream(text) << "#!/bin/sh\necho this is no ELF file at all, but long enough to be one\n";
    try {
        ElfImage::Load(text);
        ADD_FAILURE() << "loaded";
    } catch (const SimError &e) {
        EXPECT_EQ(std::string(e.what()), text + ": not an ELF file");
    }
    try {
        ElfImage::Load(testing::TempDir());
        ADD_FAILURE() << "loaded a directory";
    } catch (const SimError &e) {
        EXPECT_EQ(std::string(e.what()),
                  testing::TempDir() + ": not a regular file (a directory, a device or a pipe is no image)");
    }
    // A device without end is refused before a byte is read, and so is a file past the bound, by its size.
    for (const auto &[path, message] :
         {std::pair<std::string, std::string>{"/dev/zero", "/dev/zero: not a regular file"},
          {testing::TempDir() + "/elf-image-huge", testing::TempDir() + "/elf-image-huge: an image larger than 64 MiB"}}) {
        // The device is used as it stands; only the ordinary file is made here.
        if (path != "/dev/zero") {
            // The file must exist first, since truncate does not create one.
            std::ofstream(path) << "x";
            // Extends the file to one byte past the bound without writing its contents. An
            // assertion, because a file left at one byte would be refused for another reason.
            ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(ElfImage::kMostBytes + 1)), 0);
        }
        try {
            ElfImage::Load(path);
            ADD_FAILURE() << "loaded " << path;
        } catch (const SimError &e) {
            EXPECT_EQ(std::string(e.what()).substr(0, message.size()), message);
        }
    }
    const std::string good = testing::TempDir() + "/elf-image-good";
    const std::vector<uint8_t> bytes = elf_builder::Small().Build().bytes;
    // Binary mode and an explicit length, since the image is full of zero bytes.
    std::ofstream(good, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    EXPECT_EQ(ElfImage::Load(good).entry(), 0x400000u);
}

// Checks what the parser hands on for an accepted image, field by field, against the values that
// Small() was built from.
TEST(ElfImage, TheGoodPath) {
    Image image = elf_builder::Small();
    // The last whole word of the text: 0x40001c + 4 is exactly the segment's end, 0x400020. This
    // is the accepted side of the entry check, and it tells the entry apart from the text's start.
    image.entry = 0x40001c;
    const Built built = image.Build();
    const ElfImage elf = ElfImage::Parse(built.bytes);
    EXPECT_EQ(elf.entry(), 0x40001cu);
    EXPECT_EQ(elf.phent(), sizeof(Elf32_Phdr));
    // Counts every program header, the thread-local one included, while segments() below holds
    // just the two loadable ones.
    EXPECT_EQ(elf.phnum(), 3u);
    EXPECT_EQ(elf.phdr_address(), 0u);  // no segment holds the headers' bytes
    EXPECT_EQ(elf.end(), 0x410100u);    // the data's memsz
    // Stops the test here if the count is wrong, as the next line indexes both.
    ASSERT_EQ(elf.segments().size(), 2u);
    const LoadSegment &text = elf.segments()[0], &data = elf.segments()[1];
    EXPECT_EQ(text.vaddr, 0x400000u);
    EXPECT_EQ(text.memsz, 32u);
    EXPECT_EQ(text.filesz, 32u);
    EXPECT_TRUE(text.executable);
    EXPECT_EQ(data.vaddr, 0x410000u);
    EXPECT_EQ(data.memsz, 0x100u);
    // Only 16 of the 0x100 bytes come from the file; the two sizes must not be confused.
    EXPECT_EQ(data.filesz, 16u);
    EXPECT_FALSE(data.executable);
    const std::span<const uint8_t> contents = elf.Contents(data);
    // Copied into a vector because std::span has no equality operator.
    EXPECT_EQ(std::vector<uint8_t>(contents.begin(), contents.end()), image.segments[1].bytes);
    // The template lies inside the data segment, eight bytes in, and is reported apart from it.
    // Its alignment of 8 is what the builder writes for PT_TLS.
    EXPECT_EQ(elf.tls().vaddr, 0x410008u);
    EXPECT_EQ(elf.tls().filesz, 8u);
    EXPECT_EQ(elf.tls().memsz, 0x20u);
    EXPECT_EQ(elf.tls().align, 8u);

    const std::vector<Function> &f = elf.functions();
    // Four function symbols and the entry at index 0, which stands for addresses in no function.
    // The source file's symbol is not counted.
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[0].name, "(no symbol)");
    EXPECT_EQ(f[0].category, kRest);
    // Each end is the start plus the symbol's size of 8. The kernel bmod is known by its plain
    // name, while nest, a local, is one because the file symbol before it is kernels.cpp.
    const std::vector<std::tuple<uint32_t, uint32_t, std::string, Category>> want = {
        {0x400000, 0x400008, "main", kRest},
        {0x400008, 0x400010, "bmod(double const*, double const*, double*, int, int, int, int)", kKernels},
        {0x400010, 0x400018, "(anonymous namespace)::nest()", kKernels},
        {0x400018, 0x400020, "zavi_fetch_op", kRuntime},
    };
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(f[i + 1].start, std::get<0>(want[i]));
        EXPECT_EQ(f[i + 1].end, std::get<1>(want[i]));
        EXPECT_EQ(f[i + 1].name, std::get<2>(want[i]));
        EXPECT_EQ(f[i + 1].category, std::get<3>(want[i]));
    }
}

// Where a segment's file bytes include the program headers, their guest address is the segment's
// address plus their distance from the segment's file offset.
TEST(ElfImage, TheProgramHeadersInGuestMemory) {
    Image image = elf_builder::Small();
    Built built = image.Build();
    // The data segment made to start with the file's first bytes, headers and all.
    built.Set32(built.Phdr(kDataHeader) + offsetof(Elf32_Phdr, p_offset), 0);
    // The headers end at 52 + 3 * 32 = 148 bytes, which still fits the data's memory size of
    // 0x100, so the file size check holds. The expected address is 0x410000 + 52 = 0x410034.
    built.Set32(built.Phdr(kDataHeader) + offsetof(Elf32_Phdr, p_filesz), built.phoff + 3 * sizeof(Elf32_Phdr));
    EXPECT_EQ(ElfImage::Parse(built.bytes).phdr_address(), 0x410000u + built.phoff);
}

// A function's index is its place by address, not in the symbol table: "late" is given first and
// ends up as 3.
TEST(ElfImage, FunctionsSortedAndFoundByAddress) {
    Image image = elf_builder::Small();
    // Given out of order, one of no size (it covers its first word), a gap before the last.
    image.symbols = {{"late", 0x40001c, 4}, {"sized", 0x400004, 8}, {"unsized", 0x400000, 0}, {"zero", 0, 8},
                     {"data", 0x410000, 4, STT_OBJECT, STB_GLOBAL}};
    const ElfImage elf = ElfImage::Parse(image.Build().bytes);
    ASSERT_EQ(elf.functions().size(), 4u);  // no function at 0, no object
    EXPECT_EQ(elf.functions()[1].name, "unsized");
    EXPECT_EQ(elf.functions()[2].name, "sized");
    EXPECT_EQ(elf.functions()[3].name, "late");
    // Pairs of address and index, taken at the edges of each range. "sized" covers 0x400004 up to
    // but not including 0x40000c, so 0x40000b gives 2 and 0x40000c falls in the gap and gives 0.
    // Addresses within a word count too: 0x400003 belongs to the one word of "unsized".
    const std::vector<std::pair<uint32_t, int32_t>> rows = {
        {0x3ffffc, 0}, {0x400000, 1}, {0x400003, 1}, {0x400004, 2}, {0x40000b, 2}, {0x40000c, 0},
        {0x400018, 0}, {0x40001c, 3}, {0x40001f, 3}, {0x400020, 0}, {0xffffffff, 0}, {0, 0},
    };
    for (const auto &[address, function] : rows) EXPECT_EQ(elf.FunctionAt(address), function) << std::hex << address;
}

// The lookup takes the whole name as the symbol table spells it, so neither the plain "bmod" nor
// the shortened "zavi_fetch_o" matches. A result of 0 means not found.
TEST(ElfImage, SymbolsByTheirOwnNames) {
    Image image = elf_builder::Small();
    image.symbols.push_back(elf_builder::LocalFunction("twice", 0x400000, 4));
    image.symbols.push_back({"twice", 0x40001c, 4});  // a global after a local of the same name: the global
    // Shares its address with zavi_fetch_op, and both names must still be found.
    image.symbols.push_back({"zavi_memfence_", 0x400018, 8});
    const ElfImage elf = ElfImage::Parse(image.Build().bytes);
    const std::vector<std::pair<std::string, uint32_t>> rows = {
        {"_Z4bmodPKdS0_Pdiiii", 0x400008}, {"bmod", 0}, {"zavi_fetch_op", 0x400018}, {"zavi_memfence_", 0x400018},
        {"twice", 0x40001c}, {"main", 0x400000}, {"missing", 0}, {"", 0}, {"zavi_fetch_o", 0},
    };
    for (const auto &[name, address] : rows) EXPECT_EQ(elf.SymbolAddress(name), address) << name;
}

// One symbol and the category it should get. The test's name is a field of its own because the
// symbol names repeat: "helper" is used twice.
struct CategoryRow {
    const char *test;
    const char *raw;
    unsigned char bind;
    const char *source;  // the STT_FILE before it; nullptr: none
    Category category;
};

void PrintTo(const CategoryRow &row, std::ostream *out) { *out << row.raw; }

class Categories : public testing::TestWithParam<CategoryRow> {};

TEST_P(Categories, ByPlainNameOrSourceFile) {
    const CategoryRow &row = GetParam();
    Image image = elf_builder::Small();
    // Small()'s own symbols include kernels.cpp as a source file, which would otherwise stand
    // before the row's symbol and could decide its category.
    image.symbols.clear();
    // Must come before the function, as a file symbol names the source of the local symbols that
    // follow it.
    if (row.source) image.symbols.push_back(elf_builder::SourceFile(row.source));
    image.symbols.push_back({row.raw, 0x400000, 8, STT_FUNC, row.bind});
    const ElfImage elf = ElfImage::Parse(image.Build().bytes);
    // The placeholder at index 0 and the row's one function.
    ASSERT_EQ(elf.functions().size(), 2u);
    EXPECT_EQ(elf.functions()[1].category, row.category) << row.raw;
}

// A global or weak symbol goes by its plain name, a local by its source file. So
// "_Z9zavi_lockP4Lock" has the plain name zavi_lock and is kRuntime although kernels.cpp stands
// before it, while a local called bmod in other.cpp is kRest. Kernel names must match whole:
// "_Z5bmodxv" gives bmodx and "_Z3bmov" gives bmo, and neither counts.
INSTANTIATE_TEST_SUITE_P(ElfImage, Categories, testing::Values(
    CategoryRow{"GlobalBmod", "_Z4bmodPKdS0_Pdiiii", STB_GLOBAL, "other.cpp", kKernels},
    CategoryRow{"GlobalDaxpy", "_Z5daxpyPdPKdid", STB_GLOBAL, nullptr, kKernels},
    CategoryRow{"GlobalLu0", "_Z3lu0Pdii", STB_GLOBAL, nullptr, kKernels},
    CategoryRow{"GlobalBdiv", "_Z4bdivPKdPdiii", STB_GLOBAL, nullptr, kKernels},
    CategoryRow{"WeakBmodd", "_Z5bmoddPKdPdiiii", STB_WEAK, nullptr, kKernels},
    CategoryRow{"CDaxpy", "daxpy", STB_GLOBAL, nullptr, kKernels},
    CategoryRow{"AnotherName", "_Z5bmodxv", STB_GLOBAL, "kernels.cpp", kRest},      // another name, whatever its file
    CategoryRow{"AShorterName", "_Z3bmov", STB_GLOBAL, nullptr, kRest},              // a shorter one
    CategoryRow{"Nested", "_ZN2ns4bmodEv", STB_GLOBAL, nullptr, kRest},        // nested: no plain name
    CategoryRow{"Template", "_Z4bmodIiEvv", STB_GLOBAL, nullptr, kRest},         // a template
    CategoryRow{"LengthPastTheName", "_Z99bmod", STB_GLOBAL, nullptr, kRest},             // a length past the name
    CategoryRow{"CZaviOperation", "zavi_fetch_op", STB_GLOBAL, nullptr, kRuntime},
    CategoryRow{"MangledZavi", "_Z9zavi_lockP4Lock", STB_GLOBAL, "kernels.cpp", kRuntime},
    CategoryRow{"GlobalInARuntimeFile", "main", STB_GLOBAL, "zavi_native.cpp", kRest},
    CategoryRow{"LocalInKernelsFile", "_ZN12_GLOBAL__N_14nestEv", STB_LOCAL, "kernels_tiled.cpp", kKernels},
    CategoryRow{"LocalInZaviFile", "helper", STB_LOCAL, "zavi_locks.cpp", kRuntime},
    // A local by its file, not its name.
    CategoryRow{"LocalBmodInOtherFile", "bmod", STB_LOCAL, "other.cpp", kRest},
    CategoryRow{"LocalWithoutFile", "zavi_x", STB_LOCAL, nullptr, kRest},
    CategoryRow{"LocalInAFileNotStartingWithKernels", "helper", STB_LOCAL, "my_kernels.cpp", kRest}),
    [](const testing::TestParamInfo<CategoryRow> &info) { return std::string(info.param.test); });

TEST(ElfImage, ADoublingNameIsShownMangled) {
    Image image = elf_builder::Small();
    const std::string huge = elf_builder::DoublingName(60);
    // Starts inside the range of zavi_fetch_op, 0x400018 to 0x400020; the lookup below expects the
    // function that starts later.
    image.symbols.push_back({huge, 0x40001c, 4});
    const ElfImage elf = ElfImage::Parse(image.Build().bytes);
    // If no function were found, index 0 would give "(no symbol)" and the comparison would fail
    // without reading out of range.
    EXPECT_EQ(elf.functions()[static_cast<size_t>(elf.FunctionAt(0x40001c))].name, huge);
}

}  // namespace
