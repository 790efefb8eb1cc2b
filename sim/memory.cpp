// The guest's memory: the image's segments, the break, the mappings the
// guest asks for and the regions the simulator gives its processes, all
// on the engine, every byte counted against the limit so that a guest
// asking for more is refused as Linux refuses it, with ENOMEM.

#include <map>

#include "sim.h"

namespace {

constexpr uint32_t kPage = 4096;
// Where mappings go: above the image and its break, below the main stack.
constexpr uint32_t kMapLo = 0x20000000u, kMapHi = 0x7e000000u;

uint64_t mapped = 0;              // bytes, against options.memory_limit
uint32_t break_start = 0, break_end = 0, break_mapped = 0;
std::map<uint32_t, uint32_t> maps;  // start -> end of every mapping the guest holds in [kMapLo, kMapHi)
uint32_t map_next = kMapLo;       // where the next search starts

uint32_t PageUp(uint64_t x) { return static_cast<uint32_t>((x + kPage - 1) & ~uint64_t{kPage - 1}); }

bool Engine(uc_err err) { return err == UC_ERR_OK; }

// Finds a free span of `bytes` from map_next on, wrapping once.
bool FindSpan(uint32_t bytes, uint32_t *where) {
    for (int pass = 0; pass < 2; ++pass) {
        uint32_t at = pass == 0 ? map_next : kMapLo;
        auto it = maps.upper_bound(at);
        if (it != maps.begin() && std::prev(it)->second > at) at = std::prev(it)->second;
        while (uint64_t{at} + bytes <= kMapHi) {
            if (it == maps.end() || uint64_t{at} + bytes <= it->first) {
                *where = at;
                return true;
            }
            at = it->second;
            ++it;
        }
    }
    return false;
}

}  // namespace

void MapFixed(uint32_t address, uint32_t bytes) {
    if (!Engine(uc_mem_map(uc, address, bytes, UC_PROT_ALL)))
        Fail("cannot map %u bytes at 0x%08x for the image", bytes, address);
    mapped += bytes;
}

void SetBreak(uint32_t initial) { break_start = break_end = break_mapped = PageUp(initial); }

uint32_t Brk(uint32_t wanted) {
    if (wanted < break_start || wanted >= kMapLo) return break_end;
    const uint32_t top = PageUp(wanted);
    if (top > break_mapped) {
        const uint32_t more = top - break_mapped;
        if (mapped + more > options.memory_limit) return break_end;
        if (!Engine(uc_mem_map(uc, break_mapped, more, UC_PROT_ALL))) return break_end;
        mapped += more;
        break_mapped = top;
    }
    // A lowered break keeps its pages mapped and counted (Linux would unmap
    // them): the guest's allocator only ever asks for fresh memory above it.
    break_end = wanted;
    return break_end;
}

int32_t Mmap(uint32_t address, uint32_t length, bool fixed, uint32_t *result) {
    if (length == 0) return kEINVAL;
    const uint64_t bytes = PageUp(length);
    if (bytes > kMapHi - kMapLo || mapped + bytes > options.memory_limit) return kENOMEM;
    uint32_t at;
    if (fixed) {
        if ((address & (kPage - 1)) || address < kMapLo || uint64_t{address} + bytes > kMapHi) return kENOMEM;
        Munmap(address, static_cast<uint32_t>(bytes));
        at = address;
    } else if (!FindSpan(static_cast<uint32_t>(bytes), &at)) {
        return kENOMEM;
    }
    if (!Engine(uc_mem_map(uc, at, static_cast<uint32_t>(bytes), UC_PROT_ALL))) return kENOMEM;
    maps[at] = at + static_cast<uint32_t>(bytes);
    mapped += bytes;
    map_next = at + static_cast<uint32_t>(bytes);
    *result = at;
    return 0;
}

int32_t Munmap(uint32_t address, uint32_t length) {
    if (address & (kPage - 1)) return kEINVAL;
    const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{address} + PageUp(length), kMapHi));
    // Every mapping that overlaps [address, end) loses the overlap.
    auto it = maps.upper_bound(address);
    if (it != maps.begin()) --it;
    while (it != maps.end() && it->first < end) {
        const uint32_t lo = std::max(it->first, address), hi = std::min(it->second, end);
        if (lo >= hi) {
            ++it;
            continue;
        }
        const uint32_t start = it->first, stop = it->second;
        uc_mem_unmap(uc, lo, hi - lo);
        mapped -= hi - lo;
        it = maps.erase(it);
        if (start < lo) maps[start] = lo;
        if (hi < stop) it = maps.emplace(hi, stop).first;
    }
    return 0;
}

uint32_t AllocateRegion(uint32_t bytes) {
    uint32_t at;
    if (Mmap(0, bytes, false, &at) != 0) Fail("no guest memory left for a process's stack or thread area");
    return at;
}

uint32_t Read32(uint32_t address) {
    unsigned char b[4];
    if (uc_mem_read(uc, address, b, 4) != UC_ERR_OK) Fail("a service read unmapped memory at 0x%08x", address);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

void Write32(uint32_t address, uint32_t value) {
    const unsigned char b[4] = {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
                                static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    if (uc_mem_write(uc, address, b, 4) != UC_ERR_OK) Fail("a service wrote unmapped memory at 0x%08x", address);
}

void ReadBytes(uint32_t address, void *out, size_t bytes) {
    if (bytes && uc_mem_read(uc, address, out, bytes) != UC_ERR_OK)
        Fail("a call read unmapped memory at 0x%08x", address);
}

void WriteBytes(uint32_t address, const void *in, size_t bytes) {
    if (bytes && uc_mem_write(uc, address, in, bytes) != UC_ERR_OK)
        Fail("a call wrote unmapped memory at 0x%08x", address);
}
