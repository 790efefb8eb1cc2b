// The data caches of the simulated processors (--cache SIZE:LINE:WAYS):
// one per processor, write-allocate, write-back, LRU within a set, kept
// coherent by invalidation. A store removes the line from every other
// cache; a miss on a line that another processor holds dirty takes it
// from there (a transfer) and leaves that copy clean. Each miss has one
// kind: cold (this processor never held the line), coherence (it held the
// line and lost it to another processor's store) or capacity/conflict (it
// lost the line to a replacement of its own).
//
// Besides its kind, a miss on a line that another processor stored last
// counts as remote: data that one processor made and another reads, the
// communication of the schedule, whether the line comes dirty from a cache
// (a transfer) or clean from memory.
//
// One directory entry per line that any cache has held tells who holds it,
// who ever did, who lost it to a store and who holds it dirty, so that a
// miss looks up one entry and a store to a line held by no other cache
// (marked exclusive in its own cache) looks up none.
#include <string.h>

#include <unordered_map>

#include "sim.h"

namespace {

constexpr uint32_t kInvalid = UINT32_MAX;
constexpr uint8_t kDirty = 1, kExclusive = 2;

struct Cache {
    std::vector<uint32_t> tag;    // sets * ways: the line number held, or kInvalid
    std::vector<uint32_t> stamp;  // last use, for LRU
    std::vector<uint8_t> flags;
    uint32_t uses = 0;
};

struct Entry {
    uint64_t holders = 0, ever = 0, stolen = 0;  // one bit per processor
    int32_t dirty = -1;                          // the processor holding it dirty
    int32_t writer = -1;                         // the processor that stored to it last
};

uint32_t line_shift = 0, sets = 0, ways = 0;
std::vector<Cache> caches;
std::unordered_map<uint32_t, Entry> directory;

// The way of `line` in processor p's cache, or -1.
int32_t Find(int32_t p, uint32_t line) {
    const Cache &c = caches[static_cast<size_t>(p)];
    const uint32_t base = (line & (sets - 1)) * ways;
    for (uint32_t w = 0; w < ways; ++w)
        if (c.tag[base + w] == line) return static_cast<int32_t>(base + w);
    return -1;
}

// Processor q gives `line` up to processor p's store.
void Invalidate(int32_t q, uint32_t line, Entry &e) {
    const int32_t at = Find(q, line);
    if (at >= 0) caches[static_cast<size_t>(q)].tag[static_cast<size_t>(at)] = kInvalid;
    e.holders &= ~(uint64_t{1} << q);
    e.stolen |= uint64_t{1} << q;
}

void InvalidateOthers(int32_t p, uint32_t line, Entry &e) {
    uint64_t others = e.holders & ~(uint64_t{1} << p);
    while (others) {
        const int32_t q = __builtin_ctzll(others);
        others &= others - 1;
        Invalidate(q, line, e);
    }
}

void Access(int32_t p, uint32_t line, bool store, CacheCounts &counts) {
    Cache &c = caches[static_cast<size_t>(p)];
    ++counts.references;
    const uint64_t bit = uint64_t{1} << p;
    int32_t at = Find(p, line);
    if (at >= 0) {
        c.stamp[static_cast<size_t>(at)] = ++c.uses;
        uint8_t &flags = c.flags[static_cast<size_t>(at)];
        if (store) {
            if (!(flags & kExclusive)) {
                Entry &e = directory[line];
                InvalidateOthers(p, line, e);
                e.dirty = e.writer = p;
            } else if (!(flags & kDirty)) {
                Entry &e = directory[line];
                e.dirty = e.writer = p;
            }
            flags = kDirty | kExclusive;
        }
        return;
    }
    ++counts.misses;
    processes[static_cast<size_t>(p)].clock += options.miss_cycles;
    Entry &e = directory[line];
    if (!(e.ever & bit)) {
        ++counts.cold;
    } else if (e.stolen & bit) {
        ++counts.coherence;
    } else {
        ++counts.capacity;
    }
    if (e.writer >= 0 && e.writer != p) ++counts.remote;
    if (e.dirty >= 0 && e.dirty != p) {
        ++counts.transfers;
        const int32_t owner_at = Find(e.dirty, line);
        if (owner_at >= 0) caches[static_cast<size_t>(e.dirty)].flags[static_cast<size_t>(owner_at)] = 0;
        e.dirty = -1;
    }
    if (store) {
        InvalidateOthers(p, line, e);
    } else {
        // Those who hold it are no longer alone: their next store must
        // look here again.
        uint64_t others = e.holders & ~bit;
        while (others) {
            const int32_t q = __builtin_ctzll(others);
            others &= others - 1;
            const int32_t q_at = Find(q, line);
            if (q_at >= 0) caches[static_cast<size_t>(q)].flags[static_cast<size_t>(q_at)] &= ~kExclusive;
        }
    }
    // The victim: a free way, else the least recently used.
    const uint32_t base = (line & (sets - 1)) * ways;
    uint32_t victim = base;
    for (uint32_t w = 0; w < ways; ++w) {
        if (c.tag[base + w] == kInvalid) {
            victim = base + w;
            break;
        }
        if (c.stamp[base + w] < c.stamp[victim]) victim = base + w;
    }
    if (c.tag[victim] != kInvalid) {
        Entry &old = directory[c.tag[victim]];
        old.holders &= ~bit;
        old.stolen &= ~bit;
        if (old.dirty == p) old.dirty = -1;  // written back
        if (c.flags[victim] & kDirty) ++counts.writebacks;
    }
    // (References into the directory stay valid while it grows.)
    Entry &now = e;
    c.tag[victim] = line;
    c.stamp[victim] = ++c.uses;
    c.flags[victim] = store ? (kDirty | kExclusive) : ((now.holders & ~bit) ? 0 : kExclusive);
    now.holders |= bit;
    now.ever |= bit;
    now.stolen &= ~bit;
    if (store) now.dirty = now.writer = p;
}

bool PowerOfTwo(uint64_t x) { return x && !(x & (x - 1)); }

uint64_t Size(const std::string &text, const char *what) {
    char *end = nullptr;
    uint64_t value = strtoull(text.c_str(), &end, 10);
    if (end == text.c_str()) Fail("--cache: %s '%s' is no number", what, text.c_str());
    if (*end == 'K' || *end == 'k') value <<= 10, ++end;
    else if (*end == 'M' || *end == 'm') value <<= 20, ++end;
    if (*end) Fail("--cache: %s '%s' is no size (a number, with K or M)", what, text.c_str());
    return value;
}

}  // namespace

std::vector<std::string> phase_names;
std::vector<uint16_t> phase_of;

// Phases: each kernel by name, the run-time library, the rest.
void SetUpPhases(void) {
    phase_names = {"run-time", "rest"};
    phase_of.assign(image.functions.size(), 1);
    for (size_t f = 0; f < image.functions.size(); ++f) {
        const Function &fn = image.functions[f];
        if (fn.category == kRuntime) phase_of[f] = 0;
        if (fn.category != kKernels) continue;
        const std::string name = fn.name.substr(0, fn.name.find('('));
        size_t k = 0;
        while (k < phase_names.size() && phase_names[k] != name) ++k;
        if (k == phase_names.size()) phase_names.push_back(name);
        phase_of[f] = static_cast<uint16_t>(k);
    }
}

void SetUpCache(const std::string &geometry) {
    const size_t a = geometry.find(':'), b = geometry.find(':', a == std::string::npos ? a : a + 1);
    if (a == std::string::npos || b == std::string::npos) Fail("--cache wants SIZE:LINE:WAYS, e.g. 32K:64:8");
    const uint64_t size = Size(geometry.substr(0, a), "size"), line = Size(geometry.substr(a + 1, b - a - 1), "line");
    const uint64_t way_count = Size(geometry.substr(b + 1), "ways");
    if (!PowerOfTwo(line) || line < 4 || line > 4096) Fail("--cache: the line must be a power of two from 4 to 4096 bytes");
    if (way_count == 0 || size % (line * way_count) != 0 || !PowerOfTwo(size / (line * way_count)) ||
        size > (uint64_t{1} << 30))
        Fail("--cache: SIZE / (LINE * WAYS) must be a whole power of two (sets), SIZE at most 1G");
    line_shift = static_cast<uint32_t>(__builtin_ctzll(line));
    ways = static_cast<uint32_t>(way_count);
    sets = static_cast<uint32_t>(size / (line * way_count));
    options.cache = true;
    options.cache_text = geometry;
}

void AddCache(void) {
    if (caches.size() >= 64) Fail("--cache models at most 64 processors; this run starts a 65th process");
    Cache c;
    c.tag.assign(size_t{sets} * ways, kInvalid);
    c.stamp.assign(size_t{sets} * ways, 0);
    c.flags.assign(size_t{sets} * ways, 0);
    caches.push_back(std::move(c));
}

void CacheAccess(int32_t p, uint32_t address, uint32_t bytes, bool store, CacheCounts &counts) {
    const uint32_t first = address >> line_shift, last = (address + (bytes ? bytes : 1) - 1) >> line_shift;
    for (uint32_t line = first;; ++line) {
        Access(p, line, store, counts);
        if (line == last) break;
    }
}
