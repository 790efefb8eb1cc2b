// zavi-sim: the guest's address space: the regions made on the engine, the bookkeeping of the break, the
// mappings and the processes' slots within them, and the copies between guest and host.
#include "guest/guest_memory.h"

#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "support/error.h"

namespace {

// The reach of the host's mirror of the guest: every area but the image lies below this.
constexpr uint64_t kMirrorBytes = uint64_t{1} << 31;
// The mirror is indexed by guest address, so it must reach the last page in use: 0x7ffff000 +
// 0x1000 is exactly 2^31, the mirror's size.
static_assert(kMapLo >= kImageLimit && uint64_t{kReturnTrap} + kGuestPage <= kMirrorBytes);

// Worked in 64 bits, so a length near the top of 32 bits does not wrap to a small one: 1 gives
// 4096, 0 gives 0, and 0xffffffff gives 0x100000000, which callers must range-check before
// narrowing.
uint64_t PageUp(uint64_t x) { return (x + kGuestPage - 1) & ~uint64_t{kGuestPage - 1}; }

}  // namespace

// The mmap area is cut to the limit rounded up to a page, at most kMapHi - kMapLo: a limit of 64
// MiB puts map_hi_ at 0x24000000. The whole area is one engine region from the start, so Mmap and
// Munmap later change only the bookkeeping and the contents.
GuestMemory::GuestMemory(uc_engine *uc, uint64_t limit)
    : uc_(uc), limit_(limit), host_page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))),
      map_hi_(static_cast<uint32_t>(kMapLo + std::min<uint64_t>(kMapHi - kMapLo, PageUp(limit)))) {
    // This takes address space only; the host backs a page when it is first touched, and that page
    // then reads as zero, which the guest's fresh memory relies on.
    void *host =
        mmap(nullptr, kMirrorBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (host == MAP_FAILED) throw SimError("cannot reserve host memory for the guest");
    host_ = static_cast<uint8_t *>(host);
    try {
        MapRegion(kMapLo, map_hi_ - kMapLo, true);
        MapRegion(kReturnTrap, kGuestPage, false);
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so whatever was
        // mapped so far is given back here.
        Release();
        throw;
    }
}

GuestMemory::~GuestMemory() { Release(); }

// The host memory is given back only once the engine has let go of every region: were one refused (a slip of
// this bookkeeping), the engine could still reach into it, so it stays reserved, unused, until the process ends.
void GuestMemory::Release() noexcept {
    bool released = true;
    // The &= does not short-circuit, so the remaining regions are still unmapped after one has
    // been refused.
    for (const auto &[start, region] : regions_)
        released &= uc_mem_unmap(uc_, start, region.end - start) == UC_ERR_OK;
    regions_.clear();
    if (released) munmap(host_, kMirrorBytes);
}

// With `host` the engine works directly on the mirror at the same offset; otherwise it allocates
// memory of its own. A region enters regions_ only once the engine has accepted it, so Release
// never unmaps one that was not made. All start with full access; only ProtectImage narrows that.
void GuestMemory::MapRegion(uint32_t address, uint32_t bytes, bool host) {
    const uc_err err = host ? uc_mem_map_ptr(uc_, address, bytes, UC_PROT_ALL, Host(address))
                            : uc_mem_map(uc_, address, bytes, UC_PROT_ALL);
    if (err != UC_ERR_OK)
        throw SimError("cannot map " + std::to_string(bytes) + " bytes at " + Hex(address) + ": " + uc_strerror(err));
    regions_[address] = {uint64_t{address} + bytes, host ? Host(address) : nullptr};
}

// Leaves [lo, hi) reading as zero, which the next user of the span depends on, while its region
// stays mapped.
void GuestMemory::GiveBack(uint32_t lo, uint32_t hi) {
    // madvise works on whole host pages; a piece of one (a host page larger than the guest's) is cleared.
    const uint64_t page = host_page_;
    // The clamps keep lo <= a <= b <= hi. With 16 KiB host pages, 0x20001000-0x20009000 gives a =
    // 0x20004000 and b = 0x20008000: the head and tail are cleared and the middle is dropped. For
    // 0x20001000-0x20002000, inside one host page, a and b both become hi and the first memset
    // does it all.
    const uint64_t a = std::min<uint64_t>((lo + page - 1) / page * page, hi),
                   b = std::max<uint64_t>(hi / page * page, a);
    memset(Host(lo), 0, a - lo);
    if (b > a && madvise(host_ + a, b - a, MADV_DONTNEED) != 0) memset(host_ + a, 0, b - a);
    memset(host_ + b, 0, hi - b);
}

// --- the image -------------------------------------------------------------

void GuestMemory::MapImage(uint32_t address, uint32_t bytes) {
    const uint64_t end = uint64_t{address} + bytes;
    // OR-ing the two lets one remainder test show that both are multiples of the page.
    if (address < kImageLo || end > kImageLimit || (address | bytes) % kGuestPage)
        throw SimError("the image's pages " + Hex(address) + "-" + Hex(end) + " lie outside " + Hex(kImageLo) + "-" +
                       Hex(kImageLimit) + " or off a page");
    // The pages not mapped yet: the gaps between the regions already there.
    std::map<uint32_t, uint32_t> gaps;
    // Starts from the region at or before the address, since that one may reach into the range.
    // With 0x10000-0x12000 mapped, asking for 0x11000-0x14000 moves `at` to 0x12000 and leaves the
    // single gap 0x12000-0x14000. Segments that share a page thus map and count it once.
    uint64_t at = address;
    auto it = regions_.upper_bound(address);
    if (it != regions_.begin()) --it;
    for (; at < end; ++it) {
        const uint64_t lo = it == regions_.end() ? end : std::min<uint64_t>(it->first, end);
        if (lo > at) gaps[static_cast<uint32_t>(at)] = static_cast<uint32_t>(lo);
        if (it == regions_.end()) break;
        at = std::max(at, it->second.end);
    }
    uint64_t more = 0;
    for (const auto &[lo, hi] : gaps) more += hi - lo;
    // Tested before the first gap is mapped, so an image over the limit adds no region.
    if (mapped_ + more > limit_)
        throw SimError("the image needs " + std::to_string(mapped_ + more) + " bytes, past the memory limit");
    for (const auto &[lo, hi] : gaps) MapRegion(lo, hi - lo, false);
    mapped_ += more;
}

// The pages must be mapped already, or the engine refuses. The engine's protection stops the
// guest's own stores; the record in text_ is what makes Write, Storable and Held refuse the
// simulator's writes on the guest's behalf.
void GuestMemory::ProtectImage(uint32_t address, uint32_t bytes) {
    const uint64_t end = uint64_t{address} + bytes;
    if (address < kImageLo || end > kImageLimit || (address | bytes) % kGuestPage ||
        uc_mem_protect(uc_, address, bytes, UC_PROT_READ | UC_PROT_EXEC) != UC_ERR_OK)
        throw SimError("the image's pages " + Hex(address) + "-" + Hex(end) + " cannot be made read-only");
    text_[address] = static_cast<uint32_t>(end);
}

// True if even one byte of the range is text. Either the text range starting at or before the
// address reaches past it, or the next one starts before the end: with text at 0x10000, 4 bytes at
// 0xfffe are refused through the second test.
bool GuestMemory::ReadOnly(uint32_t address, uint64_t bytes) const {
    if (bytes == 0) return false;
    auto it = text_.upper_bound(address);
    if (it != text_.begin() && std::prev(it)->second > address) return true;
    return it != text_.end() && it->first < uint64_t{address} + bytes;
}

// --- the break -------------------------------------------------------------

void GuestMemory::SetBreak(uint32_t initial) {
    const uint64_t start = PageUp(initial);
    if (break_start_ || start >= kBreakCeiling)
        throw SimError("the break cannot start at " + Hex(initial) + " (at most once, below " + Hex(kBreakCeiling) +
                       ")");
    // The region is mapped at its largest here, so that Brk never has to ask the engine for more;
    // mapped_ grows only as the break does.
    break_ceiling_ = static_cast<uint32_t>(std::min<uint64_t>(kBreakCeiling, start + PageUp(limit_)));
    MapRegion(static_cast<uint32_t>(start), static_cast<uint32_t>(break_ceiling_ - start), true);
    break_start_ = break_end_ = break_mapped_ = static_cast<uint32_t>(start);
}

// A refusal is told by returning the unchanged break, as Linux's brk does, so Brk(0) serves as a
// query. The limit is charged by whole pages: from a page-aligned start, growing by 16 bytes
// charges 4096, and a further move within that page charges nothing.
uint32_t GuestMemory::Brk(uint32_t wanted) {
    if (!break_start_ || wanted < break_start_ || wanted > break_ceiling_) return break_end_;
    const uint32_t top = static_cast<uint32_t>(PageUp(wanted));
    if (top > break_mapped_) {
        if (mapped_ + (top - break_mapped_) > limit_) return break_end_;
        mapped_ += top - break_mapped_;
    } else {
        // Pages above the new top are zeroed now, so a break that grows again finds them zero.
        // When top equals break_mapped_ the span is empty and nothing changes.
        GiveBack(top, break_mapped_);
        mapped_ -= break_mapped_ - top;
    }
    break_mapped_ = top;
    break_end_ = wanted;
    return break_end_;
}

// --- the mmap area ---------------------------------------------------------

// A free span of `bytes` from map_next_ on, wrapping once, so that a freed span is not reused at once.
bool GuestMemory::FindSpan(uint32_t bytes, uint32_t *where) const {
    for (int pass = 0; pass < 2; ++pass) {
        uint32_t at = pass == 0 ? map_next_ : kMapLo;
        auto it = maps_.upper_bound(at);
        // If the starting point falls inside a mapping, the search begins at that mapping's end.
        if (it != maps_.begin() && std::prev(it)->second.end > at) at = std::prev(it)->second.end;
        while (uint64_t{at} + bytes <= map_hi_) {
            // maps_ is ordered and its entries do not overlap, so comparing with the next start is
            // enough. Past this test `it` is a real entry, which makes the step over it below
            // valid.
            if (it == maps_.end() || uint64_t{at} + bytes <= it->first) {
                *where = at;
                return true;
            }
            at = it->second.end;
            ++it;
        }
    }
    return false;
}

uint64_t GuestMemory::MappedIn(uint32_t lo, uint32_t hi) const {
    uint64_t bytes = 0;
    // The entry before lo may reach into the range; if it ends at or below lo, the test in the
    // loop skips it.
    auto it = maps_.upper_bound(lo);
    if (it != maps_.begin()) --it;
    for (; it != maps_.end() && it->first < hi; ++it)
        if (it->second.end > lo) bytes += std::min(it->second.end, hi) - std::max(it->first, lo);
    return bytes;
}

// Every mapping that overlaps [lo, hi) loses the overlap; the pieces on both sides stay.
void GuestMemory::Unmap(uint32_t lo, uint32_t hi) {
    auto it = maps_.upper_bound(lo);
    if (it != maps_.begin()) --it;
    while (it != maps_.end() && it->first < hi) {
        // Copied out because the entry is erased before its outer pieces are put back. Unmapping
        // 0x20001000-0x20002000 from 0x20000000-0x20004000 leaves 0x20000000-0x20001000 and
        // 0x20002000-0x20004000, both with the old protection, and lowers mapped_ by 4096.
        const uint32_t start = it->first, stop = it->second.end, prot = it->second.prot, a = std::max(start, lo),
                       b = std::min(stop, hi);
        if (a >= b) {
            ++it;
            continue;
        }
        GiveBack(a, b);
        mapped_ -= b - a;
        it = maps_.erase(it);
        if (start < a) maps_[start] = {a, prot};
        if (b < stop) it = maps_.emplace(b, Mapping{stop, prot}).first;
    }
}

// Makes `at` a boundary between two entries of equal protection, so that Protect can change whole
// entries. Nothing happens if it is a boundary already or lies in no mapping.
void GuestMemory::Split(uint32_t at) {
    auto it = maps_.upper_bound(at);
    if (it == maps_.begin()) return;
    Mapping &m = std::prev(it)->second;
    if (std::prev(it)->first == at || m.end <= at) return;
    const Mapping rest{m.end, m.prot};
    m.end = at;
    maps_.emplace(at, rest);
}

int32_t GuestMemory::Mmap(uint32_t address, uint32_t length, bool fixed, uint32_t *result, uint32_t prot) {
    if (length == 0) return kEINVAL;
    const uint64_t bytes = PageUp(length);
    // Also what makes the later narrowing of `bytes` to 32 bits lossless.
    if (bytes > map_hi_ - kMapLo) return kENOMEM;
    uint32_t at = 0;
    uint64_t replaced = 0;
    if (fixed) {
        if (address % kGuestPage) return kEINVAL;
        if (address < kMapLo || address + bytes > map_hi_) return kENOMEM;
        at = address;
        replaced = MappedIn(at, static_cast<uint32_t>(at + bytes));
    } else if (!FindSpan(static_cast<uint32_t>(bytes), &at)) {
        return kENOMEM;
    }
    // Pages that a fixed mapping replaces are already in mapped_, so they are taken off first;
    // otherwise remapping in place near the limit would fail. This comes before Unmap, so a
    // refused call leaves the old mapping intact.
    if (mapped_ - replaced + bytes > limit_) return kENOMEM;
    const uint32_t end = static_cast<uint32_t>(at + bytes);
    Unmap(at, end);  // MAP_FIXED's replacement, zero afterwards
    maps_[at] = {end, prot & kProtAll};
    mapped_ += bytes;
    // The next search starts after this mapping; if that is map_hi_, FindSpan's first pass finds
    // nothing and the second starts over at kMapLo.
    map_next_ = end;
    *result = at;
    return 0;
}

// Only the record in maps_ changes, which Held consults; the engine's region keeps its access. A
// range not wholly between kMapLo and kMapHi is answered with 0 and nothing is recorded.
int32_t GuestMemory::Protect(uint32_t address, uint32_t length, uint32_t prot) {
    if (address % kGuestPage) return kEINVAL;
    const uint64_t end = address + PageUp(length);
    if (length == 0 || address < kMapLo || end > kMapHi) return 0;
    const uint32_t hi = static_cast<uint32_t>(end);
    // A hole anywhere in the range fails the call before any entry is split or changed.
    if (MappedIn(address, hi) != end - address) return kENOMEM;
    // Both ends are split first, so that find hits an entry starting exactly at the address and
    // the last one changed stops at hi.
    Split(address);
    Split(hi);
    for (auto it = maps_.find(address); it != maps_.end() && it->first < hi; ++it) it->second.prot = prot & kProtAll;
    return 0;
}

int32_t GuestMemory::Munmap(uint32_t address, uint32_t length) {
    if (address % kGuestPage || length == 0) return kEINVAL;
    // The sum is 64-bit and cut at kMapHi. Unmap touches only entries of maps_, so a range over
    // the image, break or stacks succeeds without effect there.
    const uint64_t end = std::min<uint64_t>(address + PageUp(length), kMapHi);
    if (address < end) Unmap(address, static_cast<uint32_t>(end));
    return 0;
}

// --- stacks ----------------------------------------------------------------

uint32_t GuestMemory::MapMainStack() {
    if (main_stack_) throw SimError("the main stack is mapped once only");
    if (mapped_ + kMainStackBytes > limit_) throw SimError("the main stack does not fit in the memory limit");
    // The page below, kMainStackGuard at 0x7efff000, is left out of the region, so running off the
    // stack faults; GuardOwner then names process 0.
    MapRegion(kMainStackTop - kMainStackBytes, kMainStackBytes, true);
    mapped_ += kMainStackBytes;
    main_stack_ = true;
    return kMainStackTop;
}

// Misuse throws, while lack of room gives nullopt. For a 100-byte area a slot takes 4096 + 262144
// + 4096 bytes: at 0x60000000 the guard comes first, the stack runs from 0x60001000 to 0x60041000,
// and the thread area follows. The guard is never mapped, so the limit is not charged for it.
std::optional<GuestMemory::Slot> GuestMemory::AllocateSlot(int32_t owner, uint32_t area_bytes) {
    if (owner <= 0 || slot_of_.count(owner))
        throw SimError("process " + std::to_string(owner) + " cannot be given a stack slot");
    const uint64_t wanted = kGuestPage + kSlotStackBytes + PageUp(area_bytes);
    if (wanted > kSlotsHi - kSlotsLo) return std::nullopt;
    // The smallest free slot that is large enough; all have one size when the image's TLS is the same.
    auto spare = free_.lower_bound(static_cast<uint32_t>(wanted));
    // A reused slot keeps its full size, which may exceed what was asked, and is charged at that
    // size. Its region is still mapped from its first use.
    const uint64_t bytes = spare != free_.end() ? spare->first : wanted;
    if (mapped_ + bytes - kGuestPage > limit_) return std::nullopt;
    uint32_t start;
    if (spare != free_.end()) {
        start = spare->second;
        free_.erase(spare);
    } else {
        if (slots_next_ + wanted > kSlotsHi) return std::nullopt;
        start = slots_next_;
        MapRegion(start + kGuestPage, static_cast<uint32_t>(wanted - kGuestPage), true);
        slots_next_ = static_cast<uint32_t>(slots_next_ + wanted);
    }
    slots_[start] = {static_cast<uint32_t>(bytes), owner};
    slot_of_[owner] = start;
    mapped_ += bytes - kGuestPage;
    const uint32_t stack_lo = start + kGuestPage;
    return Slot{stack_lo, stack_lo + kSlotStackBytes, stack_lo + kSlotStackBytes};
}

void GuestMemory::ReleaseSlot(int32_t owner) {
    const auto found = slot_of_.find(owner);
    if (found == slot_of_.end()) return;
    const uint32_t start = found->second;
    SlotRecord &slot = slots_.at(start);
    // The next process given this slot must find its stack and thread area zero.
    GiveBack(start + kGuestPage, start + slot.bytes);
    mapped_ -= slot.bytes - kGuestPage;
    // The record stays in slots_ with no owner: Held then refuses the slot's memory and GuardOwner
    // answers -1 for its guard.
    slot.owner = -1;
    free_.emplace(slot.bytes, start);
    slot_of_.erase(found);
}

// Gives 0 for the main process's guard, the owner's id for a started process's, and -1 for an
// address in no guard page or in the guard of a free slot.
int32_t GuestMemory::GuardOwner(uint32_t address) const {
    if (main_stack_ && address / kGuestPage == kMainStackGuard / kGuestPage) return 0;
    auto it = slots_.upper_bound(address);
    if (it == slots_.begin()) return -1;
    --it;
    return address - it->first < kGuestPage ? it->second.owner : -1;
}

// --- copies ----------------------------------------------------------------

bool GuestMemory::Mapped(uint32_t address, uint64_t bytes) const {
    const uint64_t end = uint64_t{address} + bytes;
    if (end > uint64_t{1} << 32) return false;
    for (uint64_t at = address; at < end;) {
        auto it = regions_.upper_bound(static_cast<uint32_t>(at));
        if (it == regions_.begin()) return false;
        --it;
        if (it->second.end <= at) return false;
        at = it->second.end;
    }
    return true;
}

// Stricter than Mapped: the break, mmap and slot regions exist in the engine beyond what the guest
// has asked for, so each area is checked against its own bookkeeping. Each turn moves `at` to the
// end of the piece just accepted, and a range crossing areas meets the rules of each.
bool GuestMemory::Held(uint32_t address, uint64_t bytes, BufferUse use) const {
    const uint64_t end = uint64_t{address} + bytes;
    if (end > uint64_t{1} << 32) return false;
    if (use == BufferUse::kWrite && ReadOnly(address, bytes)) return false;
    // A readable mapping is any but PROT_NONE (MIPS reads what it may write or run); a writable one has PROT_WRITE.
    const uint32_t needs = use == BufferUse::kWrite ? kProtWrite : kProtAll;
    for (uint64_t at = address; at < end;) {
        if (break_start_ && at >= break_start_ && at < kBreakCeiling) {
            // The bound is the page-rounded top, not the exact break, as memory is held by whole
            // pages.
            if (at >= break_mapped_) return false;
            at = break_mapped_;
        } else if (at >= kMapLo && at < kMapHi) {
            auto it = maps_.upper_bound(static_cast<uint32_t>(at));
            if (it == maps_.begin() || std::prev(it)->second.end <= at || !(std::prev(it)->second.prot & needs))
                return false;
            at = std::prev(it)->second.end;
        } else if (at >= kReturnTrap && at < uint64_t{kReturnTrap} + kGuestPage) {
            return false;  // the simulator's, not the guest's
        } else if (at >= kSlotsLo && at < kSlotsHi) {
            auto it = slots_.upper_bound(static_cast<uint32_t>(at));
            if (it == slots_.begin()) return false;
            --it;
            // Refuses a free slot, the guard page, and whatever lies past the slot's own bytes.
            if (it->second.owner < 0 || at < it->first + kGuestPage || at >= uint64_t{it->first} + it->second.bytes)
                return false;
            at = uint64_t{it->first} + it->second.bytes;
        } else {
            auto it = regions_.upper_bound(static_cast<uint32_t>(at));
            if (it == regions_.begin() || std::prev(it)->second.end <= at) return false;
            at = std::prev(it)->second.end;
        }
    }
    return true;
}

// Calls copy(host or nullptr, address, offset, bytes) for each region's piece of a mapped range.
template <typename Copy>
bool GuestMemory::Pieces(uint32_t address, size_t bytes, Copy copy) const {
    // Checked for the whole range first, so a hole further on stops the copy before its first
    // byte; it also guarantees that the region looked up below exists.
    if (!Mapped(address, bytes)) return false;
    for (size_t done = 0; done < bytes;) {
        const uint32_t at = static_cast<uint32_t>(address + done);
        const auto &[start, region] = *std::prev(regions_.upper_bound(at));
        const size_t n = static_cast<size_t>(std::min<uint64_t>(region.end - at, bytes - done));
        if (!copy(region.host ? region.host + (at - start) : nullptr, at, done, n)) return false;
        done += n;
    }
    return true;
}

bool GuestMemory::Read(uint32_t address, void *out, size_t bytes) const {
    uint8_t *to = static_cast<uint8_t *>(out);
    return Pieces(address, bytes, [this, to](const uint8_t *host, uint32_t at, size_t done, size_t n) {
        if (host) {
            memcpy(to + done, host, n);
            return true;
        }
        return uc_mem_read(uc_, at, to + done, n) == UC_ERR_OK;
    });
}

bool GuestMemory::Storable(uint32_t address, uint64_t bytes) const {
    return Mapped(address, bytes) && !ReadOnly(address, bytes);
}

// The engine's own memory is written through the engine, which drops what it translated there; in host
// memory the copy is past it, so the translations of the bytes written are dropped here.
bool GuestMemory::Write(uint32_t address, const void *in, size_t bytes) {
    // Tested over the whole range before any piece is copied, so a write that only ends in text
    // changes nothing.
    if (ReadOnly(address, bytes)) return false;
    const uint8_t *from = static_cast<const uint8_t *>(in);
    return Pieces(address, bytes, [this, from](uint8_t *host, uint32_t at, size_t done, size_t n) {
        if (host) {
            memcpy(host, from + done, n);
            // The control reads its bounds as 64-bit arguments.
            return n == 0 || uc_ctl_remove_cache(uc_, uint64_t{at}, uint64_t{at} + n) == UC_ERR_OK;
        }
        return uc_mem_write(uc_, at, from + done, n) == UC_ERR_OK;
    });
}

std::optional<uint32_t> GuestMemory::Read32(uint32_t address) const {
    uint8_t b[4];
    if (!Read(address, b, sizeof b)) return std::nullopt;
    return LoadBig32(b);
}

bool GuestMemory::Write32(uint32_t address, uint32_t value) {
    uint8_t b[4];
    StoreBig32(b, value);
    return Write(address, b, sizeof b);
}
