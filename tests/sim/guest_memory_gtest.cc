// The guest's memory alone, on a real engine: what the guest maps reads and writes the same through the
// engine and through Read/Write, unmapped pages come back zero, the limit refuses with nothing changed, guard
// pages fault, slots are reused without new regions, and copies at the edges of what is mapped.
#include <ctype.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unicorn/unicorn.h>

#include "support/error.h"
#include "guest/guest_memory.h"

namespace {

constexpr uint32_t kPage = kGuestPage;
constexpr uint32_t kCode = 0x00400000u;      // where a test puts its instructions
// Deliberately not on a page boundary, so the tests of the break also check the rounding.
constexpr uint32_t kImageEnd = 0x004a9cc0u;  // the break starts at the page above

// MIPS32 instructions (big-endian words).
constexpr uint32_t SwT0(int16_t offset) { return 0xafa80000u | static_cast<uint16_t>(offset); }  // sw $t0, offset($sp)
// The offset in the word is 0, so the address loaded from is exactly what Run puts in a0.
constexpr uint32_t kLwT0A0 = 0x8c880000u;                                                        // lw $t0, 0($a0)

class GuestMemoryTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS32 | UC_MODE_BIG_ENDIAN), &uc_), UC_ERR_OK);
        memory_ = std::make_unique<GuestMemory>(uc_, limit_);
    }
    void TearDown() override {
        // The memory's destructor unmaps its regions from the engine, so it has to run while the
        // engine is still open.
        memory_.reset();
        uc_close(uc_);
    }
    // Puts a memory with another limit on the same engine. All mappings, bytes and the break of
    // the old one are gone afterwards, so a test calls this before it maps anything it needs.
    void Remake(uint64_t limit) {
        // The old memory goes first. A plain assignment would build the new one while the old
        // regions were still mapped, and the engine refuses to map a range that overlaps a mapped
        // one.
        memory_.reset();
        limit_ = limit;
        memory_ = std::make_unique<GuestMemory>(uc_, limit_);
    }

    uint32_t Regions() const {
        uc_mem_region *regions = nullptr;
        uint32_t count = 0;
        EXPECT_EQ(uc_mem_regions(uc_, &regions, &count), UC_ERR_OK);
        uc_free(regions);
        return count;
    }
    // The engine's own view of a range, as a string of bytes ("" where it cannot read it).
    std::string EngineRead(uint32_t address, size_t bytes) const {
        std::string out(bytes, '\0');
        return uc_mem_read(uc_, address, out.data(), bytes) == UC_ERR_OK ? out : std::string();
    }
    std::string OurRead(uint32_t address, size_t bytes) const {
        std::string out(bytes, '\0');
        return memory_->Read(address, out.data(), bytes) ? out : std::string();
    }
    void EngineWrite(uint32_t address, const std::string &bytes) {
        ASSERT_EQ(uc_mem_write(uc_, address, bytes.data(), bytes.size()), UC_ERR_OK) << std::hex << address;
    }
    uint32_t MmapOk(uint32_t address, uint32_t length, bool fixed) {
        uint32_t at = 0;
        EXPECT_EQ(memory_->Mmap(address, length, fixed, &at), 0);
        return at;
    }
    // Runs `words` at kCode (mapped here) with sp, a0 and t0 set; the engine's result.
    uc_err Run(const std::vector<uint32_t> &words, uint32_t sp, uint32_t a0 = 0, uint32_t t0 = 0) {
        if (!memory_->Mapped(kCode, kPage)) memory_->MapImage(kCode, kPage);
        for (size_t i = 0; i < words.size(); ++i)
            EXPECT_TRUE(memory_->Write32(kCode + 4 * static_cast<uint32_t>(i), words[i]));
        EXPECT_EQ(uc_reg_write(uc_, UC_MIPS_REG_SP, &sp), UC_ERR_OK);
        EXPECT_EQ(uc_reg_write(uc_, UC_MIPS_REG_A0, &a0), UC_ERR_OK);
        EXPECT_EQ(uc_reg_write(uc_, UC_MIPS_REG_T0, &t0), UC_ERR_OK);
        return uc_emu_start(uc_, kCode, kCode + 4 * words.size(), 0, 0);
    }
    uint32_t T0() const {
        uint32_t value = 0;
        EXPECT_EQ(uc_reg_read(uc_, UC_MIPS_REG_T0, &value), UC_ERR_OK);
        return value;
    }

    uc_engine *uc_ = nullptr;
    // 64 MiB unless a test calls Remake. The rows for mmap compute the end of the area from this
    // same number, so the two must change together.
    uint64_t limit_ = 64u << 20;
    std::unique_ptr<GuestMemory> memory_;
};

// The host's mappings of 2 GiB: the guest's memories' reservations of host memory.
size_t Reservations() {
    std::ifstream maps("/proc/self/maps");
    size_t count = 0;
    for (std::string line; std::getline(maps, line);) {
        unsigned long long lo = 0, hi = 0;
        if (sscanf(line.c_str(), "%llx-%llx", &lo, &hi) == 2 && hi - lo == 1ull << 31) ++count;
    }
    return count;
}

// Byte i is 7i + 31 * seed + 1, cut to eight bits: seed 1 starts 32, 39, 46. Tests use different
// seeds, and the varied bytes make cleared or misplaced memory differ from what was written.
std::string Pattern(size_t bytes, int seed) {
    std::string s(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>(i * 7 + static_cast<size_t>(seed) * 31 + 1);
    return s;
}

// A row's test name from its description.
struct RowName {
    // Works for any row type that has a description in a member called what.
    template <typename Row>
    std::string operator()(const testing::TestParamInfo<Row> &info) const {
        std::string name;
        for (const char *c = info.param.what; *c; ++c) {
            // Test names may hold only letters, digits and underscores, so each run of other
            // characters becomes one underscore: "2^32 - 1 bytes" gives 2_32_1_bytes. Two rows of
            // a suite must still differ after this. The cast is needed because isalnum is
            // undefined for a negative char.
            if (isalnum(static_cast<unsigned char>(*c)))
                name += *c;
            else if (!name.empty() && name.back() != '_')
                name += '_';
        }
        return name;
    }
};

// --- the mmap area -------------------------------------------------------------

struct MmapCase {
    const char *what;
    uint32_t address, length;
    bool fixed;
    int32_t err;
    uint32_t at;       // where it lands when err is 0
    uint64_t counted;  // bytes added to mapped()
};

// Each row is a test of its own with fresh memory, which is why several rows can expect to land at
// kMapLo.
class GuestMemoryMmap : public GuestMemoryTest, public testing::WithParamInterface<MmapCase> {};

TEST_P(GuestMemoryMmap, FollowLinux) {
    const MmapCase &c = GetParam();
    // A value that no mapping could return, as it is not on a page boundary. It shows below that a
    // refused call leaves the result untouched.
    uint32_t at = 0xdeadbeef;
    EXPECT_EQ(memory_->Mmap(c.address, c.length, c.fixed, &at), c.err) << c.what;
    EXPECT_EQ(memory_->mapped(), c.counted) << c.what;
    if (c.err == 0) {
        EXPECT_EQ(at, c.at) << c.what;
        // The count is in whole pages, so this is the last byte of the last page: for a length of
        // kPage + 1 it lies at the end of the second page, beyond what was asked for.
        EXPECT_EQ(EngineRead(at + static_cast<uint32_t>(c.counted) - 1, 1), std::string(1, '\0')) << c.what;
    } else {
        EXPECT_EQ(at, 0xdeadbeef) << c.what;
    }
}

// Some rows also fix the order of the checks. The unaligned address lies past the limit's span as
// well, yet the answer is kEINVAL, so alignment is judged first. The length 2^32 - 1 checks that
// rounding up to a page does not wrap around to 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, GuestMemoryMmap,
    testing::Values(MmapCase{"length 0", 0, 0, false, kEINVAL, 0, 0},
                    MmapCase{"a byte takes a page", 0, 1, false, 0, kMapLo, kPage},
                    MmapCase{"a hint is ignored", 0x30000000u, 3 * kPage, false, 0, kMapLo, 3 * kPage},
                    MmapCase{"fixed at the hint", 0x20300000u, kPage + 1, true, 0, 0x20300000u, 2 * kPage},
                    // The area is as large as the limit (64 MiB here), so stores to pages never mapped cost the
                    // host no more than that.
                    MmapCase{"fixed, the last page", kMapLo + (64u << 20) - kPage, kPage, true, 0,
                             kMapLo + (64u << 20) - kPage, kPage},
                    MmapCase{"fixed, past the limit's span", 0x30000000u, kPage, true, kENOMEM, 0, 0},
                    MmapCase{"fixed, unaligned", 0x30000010u, kPage, true, kEINVAL, 0, 0},
                    MmapCase{"fixed, below the area", kMapLo - kPage, kPage, true, kENOMEM, 0, 0},
                    MmapCase{"fixed, past the area", kMapLo + (64u << 20) - kPage, 2 * kPage, true, kENOMEM, 0, 0},
                    MmapCase{"fixed, past the whole area", kMapHi - kPage, 2 * kPage, true, kENOMEM, 0, 0},
                    MmapCase{"past the limit", 0, (64u << 20) + 1, false, kENOMEM, 0, 0},
                    MmapCase{"2^32 - 1 bytes", 0, 0xffffffffu, false, kENOMEM, 0, 0}),
    RowName());

struct MunmapCase {
    const char *what;
    uint32_t address, length;
    int32_t err;
    uint64_t left;  // of the 4 pages mapped at kMapLo
};

class GuestMemoryMunmap : public GuestMemoryTest, public testing::WithParamInterface<MunmapCase> {};

TEST_P(GuestMemoryMunmap, FollowLinux) {
    const MunmapCase &c = GetParam();
    // Every row starts from the same four pages, and its expected count is what remains of them.
    ASSERT_EQ(MmapOk(0, 4 * kPage, false), kMapLo);
    EXPECT_EQ(memory_->Munmap(c.address, c.length), c.err) << c.what;
    EXPECT_EQ(memory_->mapped(), c.left) << c.what;
}

// A range is cut to what is mapped in the area, and success does not require that anything was
// there. Starting one page below the area, two pages remove just the first mapping page, leaving
// 3. With length 2^32 - 1 the end would wrap to just below kMapLo in 32 bits, so it needs wider
// arithmetic.
INSTANTIATE_TEST_SUITE_P(Rows, GuestMemoryMunmap,
                         testing::Values(MunmapCase{"unaligned", kMapLo + 1, kPage, kEINVAL, 4 * kPage},
                                         MunmapCase{"length 0", kMapLo, 0, kEINVAL, 4 * kPage},
                                         MunmapCase{"a byte is a page", kMapLo, 1, 0, 3 * kPage},
                                         MunmapCase{"from below the area", kMapLo - kPage, 2 * kPage, 0, 3 * kPage},
                                         MunmapCase{"all and past the end of 2^32", kMapLo, 0xffffffffu, 0, 0},
                                         MunmapCase{"where nothing is", kMapLo + 8 * kPage, kPage, 0, 4 * kPage},
                                         MunmapCase{"outside the area", 0x10000000u, kPage, 0, 4 * kPage}),
                         RowName());

TEST_F(GuestMemoryTest, UnmapInTheMiddleKeepsBothSidesAndTheMiddleComesBackZero) {
    const uint32_t at = MmapOk(0, 3 * kPage, false);
    const std::string bytes = Pattern(3 * kPage, 1);
    EngineWrite(at, bytes);
    // Only the middle page goes, so the one mapping has to be split in two. The checks that follow
    // read one side through the engine and the other through Read, so both views must agree.
    ASSERT_EQ(memory_->Munmap(at + kPage, kPage), 0);
    EXPECT_EQ(memory_->mapped(), 2 * kPage);
    EXPECT_EQ(EngineRead(at, kPage), bytes.substr(0, kPage));
    EXPECT_EQ(OurRead(at + 2 * kPage, kPage), bytes.substr(2 * kPage));
    EXPECT_EQ(MmapOk(at + kPage, kPage, true), at + kPage);
    EXPECT_EQ(EngineRead(at + kPage, kPage), std::string(kPage, '\0'));
    EXPECT_EQ(OurRead(at + kPage, kPage), std::string(kPage, '\0'));
    // A read over all three pages crosses the places where the mappings meet, which must not stop
    // it.
    EXPECT_EQ(OurRead(at, 3 * kPage).substr(2 * kPage), bytes.substr(2 * kPage));
    // The two pieces are separate mappings again joined by the new one: all three go at once.
    ASSERT_EQ(memory_->Munmap(at, 3 * kPage), 0);
    EXPECT_EQ(memory_->mapped(), 0u);
    // Mapping the range again makes the pages the guest's, so the old pattern would show here if
    // unmapping had not cleared it.
    EXPECT_EQ(MmapOk(at, 3 * kPage, true), at);
    EXPECT_EQ(EngineRead(at, 3 * kPage), std::string(3 * kPage, '\0'));
}

TEST_F(GuestMemoryTest, FixedReplacesWhatIsThereAndCountsItOnce) {
    const uint32_t at = MmapOk(0, 2 * kPage, false);
    const std::string bytes = Pattern(2 * kPage, 2);
    EngineWrite(at, bytes);
    EXPECT_EQ(MmapOk(at + kPage, 2 * kPage, true), at + kPage);
    // Two pages were mapped and two more asked for, with one shared: 2 + 2 - 1 = 3.
    EXPECT_EQ(memory_->mapped(), 3 * kPage);
    EXPECT_EQ(EngineRead(at, kPage), bytes.substr(0, kPage));
    EXPECT_EQ(EngineRead(at + kPage, 2 * kPage), std::string(2 * kPage, '\0'));
}

TEST_F(GuestMemoryTest, NoFreeSpanIsEnomemAndAHoleIsFoundByWrappingAround) {
    // The limit is larger than the whole mmap area, so the refusals below come from a lack of
    // address space and not from the limit.
    Remake(uint64_t{4} << 30);
    const uint32_t area = kMapHi - kMapLo;
    ASSERT_EQ(MmapOk(0, area / 2, false), kMapLo);
    // One page short of the second half, which leaves exactly one free page at the top of the
    // area. The next request, for two pages, therefore finds no span.
    const uint32_t second = MmapOk(0, area / 2 - kPage, false);
    ASSERT_EQ(second, kMapLo + area / 2);
    uint32_t at = 0;
    EXPECT_EQ(memory_->Mmap(0, 2 * kPage, false, &at), kENOMEM);
    EXPECT_EQ(MmapOk(0, kPage, false), kMapHi - kPage);  // the last page left
    ASSERT_EQ(memory_->Munmap(second + 16 * kPage, 2 * kPage), 0);
    // The area's only hole is two pages long, so three do not fit. Two do, although the hole lies
    // below the page handed out last, so the search has to go back to lower addresses.
    EXPECT_EQ(memory_->Mmap(0, 3 * kPage, false, &at), kENOMEM);
    EXPECT_EQ(MmapOk(0, 2 * kPage, false), second + 16 * kPage);
    EXPECT_EQ(memory_->mapped(), uint64_t{area});
}

// --- the break -----------------------------------------------------------------

TEST_F(GuestMemoryTest, BreakRisesAndFallsGivingPagesBack) {
    Remake(uint64_t{4} << 30);  // only the ceiling stops the break
    // The first page boundary at or above the image's end, as SetBreak computes it. The mask
    // relies on the page size being a power of two.
    const uint32_t start = (kImageEnd + kPage - 1) & ~(kPage - 1);
    EXPECT_EQ(memory_->Brk(start + kPage), 0u);  // no break yet
    memory_->SetBreak(kImageEnd);
    EXPECT_EQ(memory_->Brk(0), start);
    EXPECT_EQ(memory_->Brk(start - 1), start);  // below the initial break: unchanged
    // The break is kept to the byte while memory is counted in pages: ending 8 bytes short of the
    // third page's end still takes all three.
    EXPECT_EQ(memory_->Brk(start + 3 * kPage - 8), start + 3 * kPage - 8);
    EXPECT_EQ(memory_->mapped(), 3 * kPage);
    const std::string bytes = Pattern(3 * kPage, 3);
    EngineWrite(start, bytes);
    // Five bytes into the second page keep that page, so just the third is given back. When the
    // break rises again, the third must read as zeroes.
    EXPECT_EQ(memory_->Brk(start + kPage + 5), start + kPage + 5);
    EXPECT_EQ(memory_->mapped(), 2 * kPage);
    EXPECT_EQ(memory_->Brk(start + 3 * kPage), start + 3 * kPage);
    EXPECT_EQ(EngineRead(start, 2 * kPage), bytes.substr(0, 2 * kPage));  // the page still held keeps its bytes
    EXPECT_EQ(EngineRead(start + 2 * kPage, kPage), std::string(kPage, '\0'));
    EXPECT_EQ(OurRead(start + 2 * kPage, kPage), std::string(kPage, '\0'));
    EXPECT_EQ(memory_->Brk(kBreakCeiling + 1), start + 3 * kPage);  // past the ceiling: unchanged
    // The ceiling itself is a valid break, since the break is the first address past the heap. One
    // byte more was refused just before.
    EXPECT_EQ(memory_->Brk(kBreakCeiling), kBreakCeiling);
    EXPECT_EQ(memory_->mapped(), uint64_t{kBreakCeiling} - start);
    EXPECT_EQ(memory_->Brk(start), start);
    EXPECT_EQ(memory_->mapped(), 0u);
    // The break can be set once for a memory, even after it has gone back to its start.
    EXPECT_THROW(memory_->SetBreak(kImageEnd), SimError);
}

// The host memory behind pages the guest never mapped is bounded by the limit: neither area reaches further.
TEST_F(GuestMemoryTest, TheBreaksAndTheMmapAreasRegionsAreNoLargerThanTheLimit) {
    memory_->SetBreak(kImageEnd);
    const uint32_t start = (kImageEnd + kPage - 1) & ~(kPage - 1), limit = 64u << 20;
    // Mapped asks what the engine has, not what the guest holds. The break has not moved and
    // nothing was mmapped, yet both areas are there in full, to the limit and no further.
    EXPECT_TRUE(memory_->Mapped(start, limit));
    EXPECT_FALSE(memory_->Mapped(start + limit, 1));
    EXPECT_TRUE(memory_->Mapped(kMapLo, limit));
    EXPECT_FALSE(memory_->Mapped(kMapLo + limit, 1));
    EXPECT_EQ(memory_->Brk(start + limit + 1), start);  // past the area: unchanged
}

// SetBreak maps the break's whole area at once, so a rising break changes what is counted and
// held, not the engine's list of regions. The count of regions is taken after SetBreak for that
// reason.
TEST_F(GuestMemoryTest, FourThousandBreakStepsAddNoRegion) {
    memory_->SetBreak(kImageEnd);
    const uint32_t regions = Regions();
    uint32_t top = memory_->Brk(0);
    for (int i = 0; i < 4000; ++i) top = memory_->Brk(top + kPage);
    EXPECT_EQ(memory_->mapped(), 4000u * kPage);
    EXPECT_EQ(Regions(), regions);
    EXPECT_TRUE(memory_->Write32(top - 4, 0x01020304u));
    EXPECT_EQ(EngineRead(top - 4, 4), std::string("\x01\x02\x03\x04"));
}

// --- the limit -----------------------------------------------------------------

// Each call past a limit of 4 pages, once 3 of them are taken by a mapping.
struct LimitCase {
    const char *what;
    // A plain function pointer, so the rows' lambdas must capture nothing. Each gets the memory as
    // the test has prepared it, with one page left under the limit.
    bool (*refused)(GuestMemory &m);  // true: refused as it should be
};

class GuestMemoryLimit : public GuestMemoryTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(GuestMemoryLimit, IsRefusedWithNothingChanged) {
    Remake(4 * kPage);
    memory_->SetBreak(kImageEnd);
    const uint32_t at = MmapOk(0, 3 * kPage, false);
    const std::string bytes = Pattern(3 * kPage, 4);
    EngineWrite(at, bytes);
    // Taken after all the setup, so any difference afterwards comes from the refused call alone.
    const uint32_t regions = Regions(), brk = memory_->Brk(0);
    EXPECT_TRUE(GetParam().refused(*memory_)) << GetParam().what;
    EXPECT_EQ(memory_->mapped(), 3 * kPage) << GetParam().what;
    EXPECT_EQ(memory_->Brk(0), brk) << GetParam().what;
    EXPECT_EQ(Regions(), regions) << GetParam().what;
    EXPECT_EQ(EngineRead(at, 3 * kPage), bytes) << GetParam().what;
    // The last page of the limit is still there to take.
    EXPECT_EQ(MmapOk(0, kPage, false), at + 3 * kPage);
    EXPECT_EQ(memory_->mapped(), 4 * kPage);
}

// Address 0 is below the initial break, so this request changes nothing and returns the current
// break.
uint32_t Break(GuestMemory &m) { return m.Brk(0); }
// Only a SimError counts as a refusal. Any other exception passes through and fails the test.
template <typename Call>
bool Throws(Call call) {
    try {
        call();
    } catch (const SimError &) {
        return true;
    }
    return false;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, GuestMemoryLimit,
    testing::Values(LimitCase{"mmap",
                              [](GuestMemory &m) {
                                  uint32_t at;
                                  return m.Mmap(0, 2 * kPage, false, &at) == kENOMEM;
                              }},
                    LimitCase{"fixed mmap over the mapping and past it",
                              [](GuestMemory &m) {
                                  uint32_t at;
                                  // The mapping holds three pages from kMapLo. Replacing its last
                                  // two would keep one and add four, 5 pages against a limit of 4.
                                  // The refusal must come before those two pages are unmapped.
                                  return m.Mmap(kMapLo + kPage, 4 * kPage, true, &at) == kENOMEM;
                              }},
                    LimitCase{"brk", [](GuestMemory &m) { return m.Brk(Break(m) + 2 * kPage) == Break(m); }},
                    LimitCase{"a slot", [](GuestMemory &m) { return !m.AllocateSlot(1, 0x9000).has_value(); }},
                    LimitCase{"the main stack", [](GuestMemory &m) { return Throws([&m] { m.MapMainStack(); }); }},
                    LimitCase{"the image",
                              [](GuestMemory &m) { return Throws([&m] { m.MapImage(kCode, 2 * kPage); }); }}),
    RowName());

TEST_F(GuestMemoryTest, FixedMmapWithinTheLimitOnceTheReplacedPagesAreLeftOut) {
    Remake(4 * kPage);
    const uint32_t at = MmapOk(0, 3 * kPage, false);
    // One page is kept and three are new, which makes exactly 4. Adding the new pages before
    // taking off the two replaced would give 6 and a wrong refusal.
    EXPECT_EQ(MmapOk(at + kPage, 3 * kPage, true), at + kPage);
    EXPECT_EQ(memory_->mapped(), 4 * kPage);
}

// --- the image -----------------------------------------------------------------

TEST_F(GuestMemoryTest, ImageIsTheUnionOfItsPages) {
    // The three calls cover pages 0 and 1, then 1 and 2, then 0 again. Segments of an image may
    // share pages, so a page mapped already is neither refused nor counted twice.
    memory_->MapImage(kCode, 2 * kPage);
    memory_->MapImage(kCode + kPage, 2 * kPage);
    memory_->MapImage(kCode, kPage);
    EXPECT_EQ(memory_->mapped(), 3 * kPage);
    const std::string bytes = Pattern(3 * kPage, 5);
    EXPECT_TRUE(memory_->Write(kCode, bytes.data(), bytes.size()));
    EXPECT_EQ(EngineRead(kCode, 3 * kPage), bytes);
    EXPECT_EQ(OurRead(kCode - 1, 1), "");
    EXPECT_EQ(OurRead(kCode + 3 * kPage, 1), "");
}

TEST_F(GuestMemoryTest, ImageOutsideItsPlaceIsRefused) {
    for (const auto &[address, bytes] : std::vector<std::pair<uint32_t, uint32_t>>{{0, kPage},
                                                                                   {kImageLo - kPage, 2 * kPage},
                                                                                   {kImageLimit - kPage, 2 * kPage},
                                                                                   {kCode + 1, kPage},
                                                                                   {kCode, kPage + 1},
                                                                                   {0xfffff000u, 0x2000}}) {
        EXPECT_THROW(memory_->MapImage(address, bytes), SimError) << std::hex << address << " " << bytes;
    }
    EXPECT_EQ(memory_->mapped(), 0u);
    EXPECT_EQ(EngineRead(0, 4), "");  // a null pointer faults
}

// --- stacks, guard pages and slots ---------------------------------------------

// A store by the engine below a stack's lowest word faults and names the stack's owner.
struct GuardCase {
    const char *what;
    int32_t owner;  // 0: the main stack
};

class GuestMemoryGuard : public GuestMemoryTest, public testing::WithParamInterface<GuardCase> {};

TEST_P(GuestMemoryGuard, FaultsAndNamesItsOwner) {
    const GuardCase &c = GetParam();
    uint32_t lo = 0, hi = 0;
    if (c.owner == 0) {
        hi = memory_->MapMainStack();
        lo = hi - kMainStackBytes;
        EXPECT_EQ(hi, 0x7f800000u);
    } else {
        ASSERT_TRUE(memory_->AllocateSlot(1, 0x9000));  // a neighbour below
        // This slot is the second one but its owner is 7, so GuardOwner has to report the recorded
        // owner and not the slot's position.
        const std::optional<GuestMemory::Slot> slot = memory_->AllocateSlot(c.owner, 0x9000);
        ASSERT_TRUE(slot);
        lo = slot->stack_lo;
        hi = slot->stack_hi;
        EXPECT_EQ(hi - lo, kSlotStackBytes);
        // The area begins where the stack ends, with no gap. Other tests rely on this when they
        // write both in one go.
        EXPECT_EQ(slot->area, hi);
        EXPECT_TRUE(memory_->Mapped(slot->area, 0x9000));
    }
    // The whole stack takes stores, through the engine and through Write.
    EXPECT_EQ(Run({SwT0(0)}, lo, 0, 0x5a5a5a5au), UC_ERR_OK) << c.what;
    EXPECT_EQ(memory_->Read32(lo), 0x5a5a5a5au);
    EXPECT_EQ(Run({SwT0(-4)}, hi, 0, 0x12345678u), UC_ERR_OK) << c.what;
    EXPECT_EQ(memory_->Read32(hi - 4), 0x12345678u);
    // Below it, the guard.
    EXPECT_EQ(Run({SwT0(-4)}, lo, 0, 1), UC_ERR_WRITE_UNMAPPED) << c.what;
    EXPECT_EQ(uc_mem_write(uc_, lo - kPage, "x", 1), UC_ERR_WRITE_UNMAPPED) << c.what;
    EXPECT_FALSE(memory_->Write32(lo - 4, 1));
    // The guard is the one page from lo - kPage to lo - 1. Both ends are tested, and the addresses
    // just outside it must give -1, which is distinct from 0, the main stack.
    EXPECT_EQ(memory_->GuardOwner(lo - 4), c.owner);
    EXPECT_EQ(memory_->GuardOwner(lo - kPage), c.owner);
    EXPECT_EQ(memory_->GuardOwner(lo), -1);
    EXPECT_EQ(memory_->GuardOwner(lo - kPage - 1), -1) << "below the guard";
    EXPECT_EQ(memory_->GuardOwner(hi - 4), -1);
}

INSTANTIATE_TEST_SUITE_P(Rows, GuestMemoryGuard,
                         testing::Values(GuardCase{"the main stack", 0}, GuardCase{"a started process's", 7}),
                         RowName());

TEST_F(GuestMemoryTest, NoGuardOwnerWhereNoStackIs) {
    // No slot has been allocated and no main stack mapped, so even the places where their guards
    // would be have no owner yet.
    for (uint32_t address : {0u, kMapLo, kSlotsLo, kMainStackGuard, kReturnTrap, 0xffffffffu})
        EXPECT_EQ(memory_->GuardOwner(address), -1) << std::hex << address;
}

TEST_F(GuestMemoryTest, AnEndedProcesssSlotIsReusedZeroedWithoutANewRegion) {
    std::vector<GuestMemory::Slot> slots;
    for (int32_t owner = 1; owner <= 3; ++owner) slots.push_back(*memory_->AllocateSlot(owner, 0x9000));
    const uint32_t regions = Regions();
    const uint64_t counted = memory_->mapped();
    // Stacks and areas are counted, and the guard pages are not, since they take no memory.
    EXPECT_EQ(counted, 3 * (kSlotStackBytes + 0x9000));
    const std::string bytes = Pattern(kSlotStackBytes + 0x9000, 6);
    EngineWrite(slots[1].stack_lo, bytes);
    memory_->ReleaseSlot(2);
    memory_->ReleaseSlot(2);  // once only
    EXPECT_EQ(memory_->mapped(), counted - (kSlotStackBytes + 0x9000));
    // The slot's regions stay in the engine for reuse, but its guard must stop naming process 2,
    // which has ended.
    EXPECT_EQ(memory_->GuardOwner(slots[1].stack_lo - 4), -1);
    // A new owner with the same size of area gets the freed slot, not a new one above the third.
    const std::optional<GuestMemory::Slot> again = memory_->AllocateSlot(4, 0x9000);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->stack_lo, slots[1].stack_lo);
    EXPECT_EQ(again->area, slots[1].area);
    EXPECT_EQ(Regions(), regions);
    // Reuse counts the slot again in full, so the total is back to that of three live slots.
    EXPECT_EQ(memory_->mapped(), counted);
    EXPECT_EQ(memory_->GuardOwner(again->stack_lo - 4), 4);
    EXPECT_EQ(EngineRead(again->stack_lo, bytes.size()), std::string(bytes.size(), '\0'));
    // A slot too small for a larger area is not reused.
    memory_->ReleaseSlot(4);
    const std::optional<GuestMemory::Slot> larger = memory_->AllocateSlot(5, 0x9000 + kPage);
    ASSERT_TRUE(larger);
    // The free slot is one page too small, so the new one goes above the third slot and adds one
    // region of its own.
    EXPECT_GT(larger->stack_lo, slots[2].stack_lo);
    EXPECT_EQ(Regions(), regions + 1);
}

TEST_F(GuestMemoryTest, SlotsRunOutWhenTheirAreaIsFull) {
    Remake(uint64_t{4} << 30);
    const uint32_t area = 100u << 20;  // 4 of these fit in the slots' area
    for (int32_t owner = 1; owner <= 4; ++owner) ASSERT_TRUE(memory_->AllocateSlot(owner, area)) << owner;
    EXPECT_FALSE(memory_->AllocateSlot(5, area));
    // Adding the stack's size to this area in 32 bits would wrap to a small number that seems to
    // fit, so the sum has to be made wider.
    EXPECT_FALSE(memory_->AllocateSlot(5, 0xffffffffu));
    memory_->ReleaseSlot(3);
    // The freed third slot leaves a gap below the fourth, and the request that failed before now
    // fits there.
    EXPECT_TRUE(memory_->AllocateSlot(5, area));
}

TEST_F(GuestMemoryTest, SlotOwnersAreStartedProcessesEachWithOne) {
    ASSERT_TRUE(memory_->AllocateSlot(1, 0x9000));
    // A second slot for a live owner would leave two guards with one name. Owner 0 stands for the
    // main stack and -1 for no owner, so neither can hold a slot. These are errors of the caller
    // and throw, unlike a lack of room, which gives an empty result.
    EXPECT_THROW(memory_->AllocateSlot(1, 0x9000), SimError);
    EXPECT_THROW(memory_->AllocateSlot(0, 0x9000), SimError);
    EXPECT_THROW(memory_->AllocateSlot(-1, 0x9000), SimError);
}

TEST_F(GuestMemoryTest, TheMainStackIsMappedOnce) {
    EXPECT_EQ(memory_->MapMainStack(), kMainStackTop);
    EXPECT_EQ(memory_->mapped(), kMainStackBytes);
    EXPECT_THROW(memory_->MapMainStack(), SimError);
}

// --- copies --------------------------------------------------------------------

struct EdgeCase {
    const char *what;
    uint32_t address;
    uint64_t bytes;
    bool mapped;
};

// With the image's page at kCode, the break's region, the mmap area, a slot and the main stack.
class GuestMemoryEdges : public GuestMemoryTest, public testing::WithParamInterface<EdgeCase> {
protected:
    void SetUp() override {
        GuestMemoryTest::SetUp();
        // This has to come before the mappings below, because Remake discards everything mapped so
        // far.
        Remake(uint64_t{4} << 30);  // a limit past both areas: each reaches its ceiling
        memory_->MapImage(kCode, kPage);
        memory_->SetBreak(kImageEnd);
        memory_->MapMainStack();
        slot_ = *memory_->AllocateSlot(1, 0x9000);
    }
    GuestMemory::Slot slot_{};
};

TEST_P(GuestMemoryEdges, CopyOnlyWhereEveryByteIsMapped) {
    const EdgeCase &c = GetParam();
    // Mapped, Read and Write are held to the same answer for each row, so a caller may test a
    // range with Mapped and then copy it.
    EXPECT_EQ(memory_->Mapped(c.address, c.bytes), c.mapped) << c.what;
    // Rows above 64 MiB have lengths near 2^32, and a buffer of that size would be needed to copy
    // them in full.
    if (c.bytes > (64u << 20)) {
        // Too long to copy here: only the refusal, which must come before any byte is touched.
        std::vector<uint8_t> small(16);
        // The buffer has 16 bytes, so the calls are made just for rows that must be refused; one
        // that succeeded would run far past its end.
        if (!c.mapped) {
            EXPECT_FALSE(memory_->Read(c.address, small.data(), static_cast<size_t>(c.bytes))) << c.what;
            EXPECT_FALSE(memory_->Write(c.address, small.data(), static_cast<size_t>(c.bytes))) << c.what;
        }
        return;
    }
    const size_t n = static_cast<size_t>(c.bytes);
    const std::string bytes = Pattern(n, 7);
    EXPECT_EQ(memory_->Write(c.address, bytes.data(), n), c.mapped) << c.what;
    std::string back(n, '\0');
    EXPECT_EQ(memory_->Read(c.address, back.data(), n), c.mapped) << c.what;
    if (c.mapped) {
        EXPECT_EQ(back, bytes) << c.what;
        EXPECT_EQ(EngineRead(c.address, n), bytes) << c.what;
    } else if (n) {
        // Nothing was written to the part that is mapped.
        EXPECT_EQ(memory_->Read(c.address, back.data(), 1), memory_->Mapped(c.address, 1));
        // Rows such as the one past the image's page start on mapped bytes and end on unmapped
        // ones. The pattern's first byte for seed 7 is 218, so a zero here shows that the refused
        // write did not copy its first part.
        if (memory_->Mapped(c.address, 1)) {
            EXPECT_EQ(back[0], '\0') << c.what;
        }
    }
}

// A range may cross from one region to the next when they touch: 8 bytes from kBreakCeiling - 3
// put 3 in the break's area and 5 in the mmap area. Zero bytes are mapped at any address. The rows
// that wrap end at a low address in 32 bits, so the end must be computed in 64.
INSTANTIATE_TEST_SUITE_P(
    Rows, GuestMemoryEdges,
    testing::Values(EdgeCase{"nothing", 0x1000, 0, true}, EdgeCase{"nothing at a null pointer", 0, 1, false},
                    EdgeCase{"the image's page", kCode, kPage, true},
                    EdgeCase{"past the image's page", kCode + kPage - 2, 4, false},
                    EdgeCase{"the break's last byte", kBreakCeiling - 1, 1, true},
                    EdgeCase{"from the break into the mmap area", kBreakCeiling - 3, 8, true},
                    EdgeCase{"the mmap area's last byte", kMapHi - 1, 1, true},
                    EdgeCase{"from the mmap area into the guard", kMapHi - 2, 4, false},
                    EdgeCase{"a slot's guard", kSlotsLo, 4, false},
                    EdgeCase{"a slot's stack and area", kSlotsLo + kPage, kSlotStackBytes + 0x9000, true},
                    EdgeCase{"past a slot's area", kSlotsLo + kPage + kSlotStackBytes + 0x9000 - 1, 2, false},
                    EdgeCase{"into the main stack from its guard", kMainStackGuard + kPage - 1, 2, false},
                    EdgeCase{"the main stack's top word", kMainStackTop - 4, 4, true},
                    EdgeCase{"past the main stack", kMainStackTop - 4, 5, false},
                    EdgeCase{"the return trap's page", kReturnTrap, kPage, true},
                    EdgeCase{"past 2^31", kReturnTrap + kPage - 1, 2, false},
                    EdgeCase{"wrapping 2^32", 0xfffffff0u, 0x20, false},
                    EdgeCase{"wrapping 2^32 from a mapped byte", kMapHi - 1, 0xffffffffu, false},
                    EdgeCase{"2^32 - 1 bytes from the image", kCode, 0xffffffffu, false},
                    EdgeCase{"the last byte of 2^32", 0xffffffffu, 1, false}),
    RowName());

TEST_F(GuestMemoryTest, HeldIsWhatTheGuestHoldsNotWhatTheEngineMaps) {
    memory_->MapImage(kCode, kPage);
    memory_->SetBreak(kImageEnd);
    const uint32_t heap = memory_->Brk(0);
    // Holding is by whole pages: 100 bytes above the start make all of the first page the guest's,
    // and nothing of the second.
    memory_->Brk(heap + 100);  // one page held
    uint32_t map = 0;
    ASSERT_EQ(memory_->Mmap(0, 2 * kPage, false, &map), 0);
    const std::optional<GuestMemory::Slot> slot = memory_->AllocateSlot(1, 100);
    ASSERT_TRUE(slot);
    const uint32_t stack_lo = memory_->MapMainStack() - kMainStackBytes;
    // Most kinds of memory appear with a range that is held and one that runs past it, so a check
    // of just the first byte would fail.
    const struct {
        uint32_t address;
        uint64_t bytes;
        bool held;
    } rows[] = {
        {kCode, kPage, true},                       // the image
        {kCode, kPage + 1, false},                  // and past it
        {heap, kPage, true},                        // below the break, to its page's end
        {heap, kPage + 1, false},                   // the break's area above it: mapped, not held
        {map, 2 * kPage, true},                     // a mapping
        {map + kPage, 2 * kPage, false},            // and the area after it
        {map, 0xffffffffu, false},                  // any length
        {slot->stack_lo, kSlotStackBytes, true},    // a live process's stack
        {slot->stack_lo - 4, 8, false},             // its guard page
        {stack_lo, kMainStackBytes, true},          // the main stack
        {0xfffffff0u, 0x20, false},                 // past 2^32
    };
    for (const auto &row : rows)
        EXPECT_EQ(memory_->Held(row.address, row.bytes), row.held) << std::hex << row.address << " " << row.bytes;
    EXPECT_TRUE(memory_->Mapped(heap + kPage, 8));  // what the engine maps there
    memory_->ReleaseSlot(1);
    // The bounds come from the test's own copy of the slot, which stays valid after the release.
    // The slot may still be in the engine for reuse, but Held must already say no.
    EXPECT_FALSE(memory_->Held(slot->stack_lo, 4));  // an ended process's slot is no one's
}

// For a Linux call's write the guest holds less than for its read: not its text, nor a mapping without
// PROT_WRITE; a PROT_NONE mapping it holds for neither; the page a started process returns to is the simulator's.
TEST_F(GuestMemoryTest, HeldForWritingIsWhatLinuxLetsTheGuestWrite) {
    const uint32_t text = kCode + kPage;
    memory_->MapImage(kCode, 3 * kPage);
    memory_->ProtectImage(text, kPage);
    uint32_t none = 0, reading = 0, both = 0;
    ASSERT_EQ(memory_->Mmap(0, 2 * kPage, false, &none, kProtNone), 0);
    ASSERT_EQ(memory_->Mmap(0, kPage, false, &reading, kProtRead), 0);
    ASSERT_EQ(memory_->Mmap(0, kPage, false, &both, kProtRead | kProtWrite), 0);
    const struct {
        const char *what;
        uint32_t address;
        uint64_t bytes;
        bool read, write;
    } rows[] = {
        {"the image's data", kCode, kPage, true, true},
        {"the text", text + 8, 4, true, false},
        {"data and text", text - 4, 8, true, false},
        {"a PROT_NONE mapping", none + 16, 4, false, false},
        {"a PROT_READ mapping", reading, kPage, true, false},
        {"a read-write mapping", both, kPage, true, true},
        {"the return page", kReturnTrap, 8, false, false},
        {"nothing of the text", text, 0, true, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(memory_->Held(row.address, row.bytes, BufferUse::kRead), row.read);
        EXPECT_EQ(memory_->Held(row.address, row.bytes, BufferUse::kWrite), row.write);
    }
    // mprotect: half of the PROT_NONE mapping readable, then the pages on both sides of the split.
    EXPECT_EQ(memory_->Protect(none + kPage, kPage, kProtRead), 0);
    EXPECT_FALSE(memory_->Held(none, 4, BufferUse::kRead));
    EXPECT_TRUE(memory_->Held(none + kPage, kPage, BufferUse::kRead));
    EXPECT_FALSE(memory_->Held(none + kPage - 4, 8, BufferUse::kRead));
    EXPECT_EQ(memory_->Protect(none, 2 * kPage, kProtRead | kProtWrite), 0);
    EXPECT_TRUE(memory_->Held(none, 2 * kPage, BufferUse::kWrite));
    EXPECT_EQ(memory_->Protect(none + 1, kPage, kProtRead), kEINVAL);
    EXPECT_EQ(memory_->Protect(both, 2 * kPage, kProtNone), kENOMEM);  // a page past it is not mapped
    EXPECT_TRUE(memory_->Held(both, kPage, BufferUse::kWrite));         // nothing changed
    EXPECT_EQ(memory_->Protect(text, kPage, kProtAll), 0);              // the text stays read-only
    EXPECT_FALSE(memory_->Held(text, 4, BufferUse::kWrite));
    // An unmap and a fixed map keep and replace the protection of what they leave and make.
    EXPECT_EQ(memory_->Munmap(none, kPage), 0);
    EXPECT_TRUE(memory_->Held(none + kPage, kPage, BufferUse::kWrite));
    uint32_t at = 0;
    ASSERT_EQ(memory_->Mmap(none + kPage, kPage, true, &at, kProtRead), 0);
    EXPECT_FALSE(memory_->Held(none + kPage, 4, BufferUse::kWrite));
}

// The simulator's writes never change the text, and a write to memory where the engine has translated code
// drops that code: the engine runs the words written.
TEST_F(GuestMemoryTest, WriteRefusesTheTextAndTheEngineRunsWhatItWrites) {
    const uint32_t text = kCode + kPage;
    memory_->MapImage(kCode, 2 * kPage);
    memory_->ProtectImage(text, kPage);
    EXPECT_FALSE(memory_->Write32(text + 4, 1));
    EXPECT_FALSE(memory_->Write(text - 2, "abcd", 4));
    EXPECT_EQ(memory_->Read32(text + 4), 0u);
    EXPECT_EQ(memory_->Read32(text - 4), 0u);  // nothing of a write refused is made
    EXPECT_FALSE(memory_->Storable(text, 4));
    EXPECT_TRUE(memory_->Storable(kCode, 4));
    // A function in a mapping: li t0, N; jr ra; nop, called from kCode (lui/ori t1, jalr t1, nop).
    const uint32_t page = MmapOk(0, kPage, false);
    const std::vector<uint32_t> call = {0x3c090000u | page >> 16, 0x35290000u | (page & 0xffff), 0x0120f809u, 0};
    for (const uint32_t n : {1u, 2u, 3u}) {
        ASSERT_TRUE(memory_->Write32(page, 0x24080000u | n));
        ASSERT_TRUE(memory_->Write32(page + 4, 0x03e00008u));
        ASSERT_TRUE(memory_->Write32(page + 8, 0));
        EXPECT_EQ(Run(call, 0), UC_ERR_OK);
        EXPECT_EQ(T0(), n);
    }
}

TEST_F(GuestMemoryTest, WordsAreBigEndianAndTheEngineSeesThem) {
    memory_->SetBreak(kImageEnd);
    const uint32_t heap = memory_->Brk(0);
    memory_->Brk(heap + kPage);
    const uint32_t map = MmapOk(0, kPage, false);
    // The three addresses lie in different regions: the break's area, the mmap area and the return
    // trap's page. Each is tried in both directions, written by one side and read by the other.
    for (const uint32_t address : {heap, map, kReturnTrap}) {
        ASSERT_TRUE(memory_->Write32(address + 8, 0x11223344u)) << std::hex << address;
        EXPECT_EQ(EngineRead(address + 8, 4), "\x11\x22\x33\x44") << std::hex << address;
        // The load is run by the guest as well as read through the engine's interface, which shows
        // that the engine's byte order for words matches that of Write32.
        EXPECT_EQ(Run({kLwT0A0}, 0, address + 8), UC_ERR_OK);
        EXPECT_EQ(T0(), 0x11223344u) << std::hex << address;
        EngineWrite(address + 12, "\xa1\xb2\xc3\xd4");
        EXPECT_EQ(memory_->Read32(address + 12), 0xa1b2c3d4u) << std::hex << address;
    }
    // Two bytes of this word are inside the page and two past it, so it is refused whole. The
    // write after it starts 2 bytes below 2^32 and must not wrap to address 0.
    EXPECT_FALSE(memory_->Read32(kReturnTrap + kPage - 2));
    EXPECT_FALSE(memory_->Write32(0xfffffffeu, 0));
}

TEST_F(GuestMemoryTest, DestructionLeavesTheEngineEmpty) {
    memory_->MapImage(kCode, kPage);
    memory_->SetBreak(kImageEnd);
    memory_->MapMainStack();
    ASSERT_TRUE(memory_->AllocateSlot(1, 0x9000));
    EXPECT_EQ(Regions(), 6u);
    const size_t reservations = Reservations();
    memory_.reset();
    EXPECT_EQ(Regions(), 0u);
    EXPECT_EQ(Reservations(), reservations - 1);
}

// Were the engine to refuse an unmap, it could still reach into the host memory: that stays reserved, and every
// other region still goes.
TEST_F(GuestMemoryTest, AnUnmapTheEngineRefusesLeavesTheHostMemoryReserved) {
    memory_->SetBreak(kImageEnd);
    memory_->MapMainStack();
    ASSERT_EQ(uc_mem_unmap(uc_, kMapLo, limit_), UC_ERR_OK);  // the mmap area's region, behind its back
    const size_t reservations = Reservations();
    memory_.reset();
    EXPECT_EQ(Regions(), 0u);
    EXPECT_EQ(Reservations(), reservations);
}

// The stacks' sizes, as the documentation states them, are the layout's.
TEST(GuestLayout, TheDocumentationStatesTheStacksSizes) {
    const auto text = [](const char *name) {
        std::ifstream in(std::string(LU_SOURCE_DIR) + "/" + name);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    };
    const std::string readme = text("README.md"), simulator = text("docs/simulator.md");
    const std::string slot = std::to_string(kSlotStackBytes >> 10) + " KiB";
    EXPECT_NE(simulator.find("main's " + std::to_string(kMainStackBytes >> 20) + " MiB stack"), std::string::npos);
    EXPECT_NE(simulator.find("its own stack (" + slot), std::string::npos);
    EXPECT_NE(readme.find("its " + slot + " stack"), std::string::npos);
}

}  // namespace
