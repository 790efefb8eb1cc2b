// zavi-sim: the guest's address space on the engine. The engine (Unicorn 2.0.1) pays for every region it holds
// each time it adds one (the cost grows with the square of their number), so the areas the guest maps and
// unmaps at will (the break and the mmap area) are each one region reserved up front, backed by host memory
// the host commits lazily: a brk step, an mmap or an munmap is bookkeeping here, and unmapped pages go back
// to the host (they read as zero when mapped again). Every byte the guest maps is counted against a limit, and
// past it a call fails with ENOMEM as Linux fails it. The two areas are each no larger than the limit, so the
// host memory that the guest's stores to pages it never mapped can commit there is bounded by it too: the host
// memory the guest's memory costs is at most three times the limit (the break's area, the mmap area, and
// what is counted: the image, the stacks, the slots ever made).
//
// The areas are guest_layout.h's. In the break and mmap areas a page the guest has not mapped does not fault:
// the engine maps the whole area. Nor does a page it mapped or protected PROT_NONE or read-only there (a
// protection the engine kept would split the area's region, at milliseconds a change): the mappings' own
// protection is this bookkeeping's, and what Held answers, so a Linux call refuses such a page as Linux does.
// The text (the image's pages that no writable segment shares) is read-only on the engine, and Write refuses
// it too, so nothing the simulator writes for the guest changes code the engine has translated. Read and
// Write see the engine's regions as the guest's loads and stores do; Write copies into the areas of host
// memory directly, past the engine's check for modified code, so it drops what the engine translated there.
#ifndef SIM_GUEST_MEMORY_H
#define SIM_GUEST_MEMORY_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <optional>

#include <unicorn/unicorn.h>

#include "guest/guest_layout.h"

class GuestMemory {
public:
    // Reserves the host memory and maps the mmap area and the return trap's page (not counted: that page is the
    // simulator's, not the guest's). `limit` is in bytes. The engine must outlive this object.
    GuestMemory(uc_engine *uc, uint64_t limit);
    ~GuestMemory();  // unmaps every region it made and frees the host memory (see Release)
    GuestMemory(const GuestMemory &) = delete;
    GuestMemory &operator=(const GuestMemory &) = delete;

    // Pages of the image, zeroed, on the engine's own memory; pages already mapped by an earlier call are
    // kept (the union of the image's pages). Throws SimError outside [kImageLo, kImageLimit), unaligned,
    // or past the limit.
    void MapImage(uint32_t address, uint32_t bytes);
    // Makes whole pages of the image read-only (and executable), as Linux maps a segment that is not writable:
    // a store there faults, and Write refuses them. Throws SimError for pages that are not the image's.
    void ProtectImage(uint32_t address, uint32_t bytes);
    // The break starts at `initial` rounded up to a page; this maps the break's region above it. Once only;
    // throws SimError if that region cannot be made.
    void SetBreak(uint32_t initial);
    // Linux's brk: the break after the call. Below the initial break, past its area or past the limit it
    // stays where it was; a lowered break gives its pages back (zero when raised again).
    uint32_t Brk(uint32_t wanted);
    // Anonymous mappings in the mmap area: 0 and *result, or a guest errno. A hint is ignored; MAP_FIXED
    // replaces what is there (EINVAL unaligned, ENOMEM outside the area); EINVAL for length 0; ENOMEM past the
    // limit or where no span is free, with nothing changed. `prot`: GuestProt bits, kept for Held.
    int32_t Mmap(uint32_t address, uint32_t length, bool fixed, uint32_t *result, uint32_t prot = kProtAll);
    // Linux's mprotect of whole pages of the mmap area: EINVAL unaligned, ENOMEM where a page is not mapped,
    // with nothing changed. Elsewhere it changes nothing (the text stays read-only, the rest read-write).
    int32_t Protect(uint32_t address, uint32_t length, uint32_t prot);
    // Gives back the pages of mappings within [address, address + length) (whole pages); EINVAL for an
    // unaligned address or length 0. Outside the mmap area it does nothing.
    int32_t Munmap(uint32_t address, uint32_t length);
    // The main process's stack, counted; its top. Once only; throws SimError past the limit.
    uint32_t MapMainStack();

    // A started process's stack [stack_lo, stack_hi) with the guard page just below, and its thread area of
    // at least the bytes asked for from `area` up, zeroed. One engine region a slot; an ended process's slot
    // is reused. nullopt when the limit or the slots' area has no room. Throws SimError for an owner that is
    // not positive or already holds a slot.
    struct Slot {
        uint32_t stack_lo, stack_hi, area;
    };
    std::optional<Slot> AllocateSlot(int32_t owner, uint32_t area_bytes);
    void ReleaseSlot(int32_t owner);  // its bytes uncounted; nothing for an owner without a slot
    // The process whose guard page holds `address` (0 for the main stack's), or -1.
    int32_t GuardOwner(uint32_t address) const;

    // Copies between the guest and the host; false, with nothing copied, where any byte lies outside what the
    // engine has mapped (address + bytes past 2^32 included).
    bool Mapped(uint32_t address, uint64_t bytes) const;
    // Whether the guest holds every byte of the range as Linux would see it,
    // for that use: in its image (for a write, not in its text), below its
    // break, in a mapping of its own that allows the use (PROT_NONE none,
    // PROT_READ reads), in a live process's stack or thread area; never the
    // simulator's page a started process returns to. A Linux call checks a
    // buffer so, and gives EFAULT for what the engine maps only as part of an
    // area.
    bool Held(uint32_t address, uint64_t bytes, BufferUse use = BufferUse::kRead) const;
    // Whether a store of the guest's would be let through: mapped, and not in the text.
    bool Storable(uint32_t address, uint64_t bytes) const;
    bool Read(uint32_t address, void *out, size_t bytes) const;
    bool Write(uint32_t address, const void *in, size_t bytes);  // false in the text too
    std::optional<uint32_t> Read32(uint32_t address) const;  // a big-endian word
    bool Write32(uint32_t address, uint32_t value);

    uint64_t mapped() const { return mapped_; }  // bytes counted against the limit

private:
    struct Region {
        uint64_t end;
        uint8_t *host;  // nullptr: the engine's own memory
    };
    struct SlotRecord {
        uint32_t bytes;  // guard, stack and area
        int32_t owner;   // -1: free
    };
    struct Mapping {
        uint32_t end;
        uint32_t prot;  // GuestProt bits
    };

    void MapRegion(uint32_t address, uint32_t bytes, bool host);  // throws SimError
    void Release() noexcept;  // every region unmapped, then the host memory
    uint8_t *Host(uint32_t address) const { return host_ + address; }
    void GiveBack(uint32_t lo, uint32_t hi);  // the host's pages of [lo, hi), zero afterwards
    bool FindSpan(uint32_t bytes, uint32_t *where) const;
    uint64_t MappedIn(uint32_t lo, uint32_t hi) const;  // the guest's mapped bytes of the mmap area there
    void Unmap(uint32_t lo, uint32_t hi);
    void Split(uint32_t at);                            // the mapping across `at` made two, with one protection
    bool ReadOnly(uint32_t address, uint64_t bytes) const;  // whether any byte lies in the text
    template <typename Copy>
    bool Pieces(uint32_t address, size_t bytes, Copy copy) const;

    uc_engine *uc_;
    uint64_t limit_, mapped_ = 0;
    uint8_t *host_ = nullptr;  // guest address a lies at host_ + a
    size_t host_page_;
    std::map<uint32_t, Region> regions_;  // start -> every region made on the engine
    uint32_t map_hi_;  // the mmap area's end: kMapLo plus the limit, or kMapHi
    uint32_t break_start_ = 0, break_end_ = 0, break_mapped_ = 0, break_ceiling_ = 0;
    std::map<uint32_t, Mapping> maps_;   // start -> every mapping the guest holds in the mmap area
    std::map<uint32_t, uint32_t> text_;  // start -> end of the image's read-only pages
    uint32_t map_next_ = kMapLo;         // where the next search for a span starts
    bool main_stack_ = false;
    std::map<uint32_t, SlotRecord> slots_;    // start (the guard page) -> slot
    std::map<int32_t, uint32_t> slot_of_;     // owner -> start
    std::multimap<uint32_t, uint32_t> free_;  // bytes -> start of a free slot
    uint32_t slots_next_ = kSlotsLo;
};

#endif
