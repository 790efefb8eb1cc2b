// zavi-sim: the memory system (see memory_system.h): the arrays of lines,
// the directory, the protocol's actions, the kinds of misses and the time.
#include "memory/memory_system.h"

#include <algorithm>

#include "support/error.h"

namespace {

constexpr uint32_t kInvalid = UINT32_MAX;  // no line: line numbers are below 2^30
constexpr int32_t kMostProcessors = 64;  // a bit each in a directory entry
constexpr uint32_t kLeafBits = 12;

uint64_t Bit(int32_t p) { return uint64_t{1} << p; }

}  // namespace

void CacheCounts::Add(const CacheCounts &c) {
    references += c.references;
    misses += c.misses;
    cold += c.cold;
    coherence += c.coherence;
    capacity += c.capacity;
    transfers += c.transfers;
    writebacks += c.writebacks;
    remote += c.remote;
    true_sharing += c.true_sharing;
    false_sharing += c.false_sharing;
    upgrades += c.upgrades;
    invalidations_sent += c.invalidations_sent;
    invalidations_received += c.invalidations_received;
    l2.Add(c.l2);
    l3.Add(c.l3);
    stall_l1 += c.stall_l1;
    stall_l2 += c.stall_l2;
    stall_l3 += c.stall_l3;
    stall_memory += c.stall_memory;
    stall_transfer += c.stall_transfer;
    stall_upgrade += c.stall_upgrade;
    wait_l3 += c.wait_l3;
    wait_memory += c.wait_memory;
    l1_prefetch.Add(c.l1_prefetch);
    l2_prefetch.Add(c.l2_prefetch);
    wait_prefetch += c.wait_prefetch;
    cross_die += c.cross_die;
    cross_die_upgrades += c.cross_die_upgrades;
    stall_cross_die += c.stall_cross_die;
    wait_line += c.wait_line;
}

void CacheArray::Build(const CacheGeometry &g, uint32_t line_shift) {
    ways = static_cast<uint32_t>(g.ways);
    sets = static_cast<uint32_t>(g.size >> line_shift) / ways;
    const size_t n = size_t{sets} * ways;
    tag.assign(n, kInvalid);
    stamp.assign(n, 0);
    flags.assign(n, 0);
    pending.assign(n, 0);
    tag_at = tag.data();
    stamp_at = stamp.data();
    flags_at = flags.data();
    wide = ways > kScanWays;
    if (!wide) return;
    where.reserve(n);
    next.assign(n, kNone);
    prev.assign(n, kNone);
    head.assign(sets, kNone);
    tail.assign(sets, kNone);
    free_head.assign(sets, kNone);
    // Every way free, the first ones first (as a scan would find them).
    for (size_t way = n; way-- > 0;) {
        const size_t set = way / ways;
        next[way] = free_head[set];
        free_head[set] = static_cast<uint32_t>(way);
    }
}

uint64_t CacheArray::HostBytes(const CacheGeometry &g, uint32_t line_shift) {
    const uint64_t lines = g.size >> line_shift, sets = lines / g.ways;
    uint64_t bytes = lines * (sizeof(uint32_t) + sizeof(uint64_t) + sizeof(uint8_t) + sizeof(uint64_t));
    // A map's node and bucket per line (about 40 bytes with the allocator's), two links, three words a set.
    if (g.ways > kScanWays) bytes += lines * (40 + 2 * sizeof(uint32_t)) + sets * 3 * sizeof(uint32_t);
    return bytes;
}

int32_t CacheArray::Find(uint32_t line) const {
    if (wide) {
        const auto it = where.find(line);
        return it == where.end() ? -1 : static_cast<int32_t>(it->second);
    }
    const uint32_t base = (line & (sets - 1)) * ways;
    const uint32_t *t = tag.data() + base;
    for (uint32_t w = 0; w < ways; ++w)
        if ((t[w] & ~kMarkTags) == line && t[w] != kInvalid) return static_cast<int32_t>(base + w);
    return -1;
}

uint32_t CacheArray::Victim(uint32_t line) const {
    if (wide) {
        const uint32_t set = line & (sets - 1);
        return free_head[set] != kNone ? free_head[set] : tail[set];
    }
    const uint32_t base = (line & (sets - 1)) * ways;
    uint32_t victim = base;
    for (uint32_t w = 0; w < ways; ++w) {
        if (tag[base + w] == kInvalid) return base + w;
        if (stamp[base + w] < stamp[victim]) victim = base + w;
    }
    return victim;
}

void CacheArray::Unlink(uint32_t way) {
    const uint32_t set = way / ways;
    (prev[way] == kNone ? head[set] : next[prev[way]]) = next[way];
    (next[way] == kNone ? tail[set] : prev[next[way]]) = prev[way];
    next[way] = prev[way] = kNone;
}

void CacheArray::MoveToFront(uint32_t way) {
    const uint32_t set = way / ways;
    if (head[set] == way) return;
    Unlink(way);
    next[way] = head[set];
    if (head[set] != kNone) prev[head[set]] = way;
    head[set] = way;
    if (tail[set] == kNone) tail[set] = way;
}

void CacheArray::Put(size_t way, uint32_t line) {
    if (wide) {
        const auto w = static_cast<uint32_t>(way);
        const uint32_t set = w / ways;
        if (tag[way] == kInvalid) {
            // Off the free chain (Victim gives its first way), onto the list as the most recent.
            if (free_head[set] == w) {
                free_head[set] = next[w];
            } else {
                uint32_t at = free_head[set];
                while (next[at] != w) at = next[at];
                next[at] = next[w];
            }
            next[w] = head[set];
            prev[w] = kNone;
            if (head[set] != kNone) prev[head[set]] = w;
            head[set] = w;
            if (tail[set] == kNone) tail[set] = w;
        } else {
            where.erase(tag[way] & ~kMarkTags);
        }
        where[line] = w;
    }
    tag[way] = line;
}

void CacheArray::Drop(size_t way) {
    if (wide && tag[way] != kInvalid) {
        const auto w = static_cast<uint32_t>(way);
        where.erase(tag[way] & ~kMarkTags);
        Unlink(w);
        next[w] = free_head[w / ways];
        free_head[w / ways] = w;
    }
    tag[way] = kInvalid;
}

MemorySystem::MemorySystem(const MemoryConfig &config, size_t phases) : config_(config), phases_(std::max<size_t>(phases, 1)) {
    if (!config.l1) throw SimError("a memory system needs an L1");
    const CacheGeometry &g1 = config.l1->geometry;
    CacheGeometry::Check(g1.size, g1.line, g1.ways);
    for (const std::optional<LevelConfig> *level : {&config.l2, &config.l3}) {
        if (!*level) continue;
        const CacheGeometry &g = (*level)->geometry;
        CacheGeometry::Check(g.size, g.line, g.ways);
        if (g.line != g1.line) throw SimError("every cache level must have the L1's line size");
    }
    line_shift_ = static_cast<uint32_t>(__builtin_ctzll(g1.line));
    word_shift_ = std::max<uint32_t>(2, line_shift_ > 6 ? line_shift_ - 6 : 0);
    transfer_cycles_ = config.transfer();
    l1_cycles_ = config.l1->cycles;
    l1_ways_ = static_cast<uint32_t>(g1.ways);
    l1_sets_ = static_cast<uint32_t>(g1.size >> line_shift_) / l1_ways_;  // for the first step only
    cross_die_cycles_ = config.cross_die();
    if (config.has_dies()) {
        if (const std::optional<std::string> fault = DieMapFault(config.l3->dies))
            throw SimError("the L3's dies: " + *fault);
        dies_ = DieMap(config.l3->dies);
    }
    if (config.l3)
        for (size_t d = 0; d < dies_.dies(); ++d) {
            l3_.emplace_back().Build(config.l3->geometry, line_shift_);
            if (config.l3->bandwidth) l3_bandwidth_.emplace_back(config.l3->bandwidth, config.fair_bandwidth);
        }
    if (config.line_contention) lines_.emplace();
    if (config.memory_bandwidth) memory_bandwidth_.emplace(config.memory_bandwidth, config.fair_bandwidth);
    const uint64_t lines = uint64_t{1} << (32 - line_shift_);
    directory_.resize(static_cast<size_t>(std::max<uint64_t>(lines >> kLeafBits, 1)));
    // A wide L1 is searched by its map, never in the first step: a scan of no ways there misses at once.
    if (l1_ways_ > CacheArray::kScanWays) l1_sets_ = 1, l1_ways_ = 0;
    // The arrays of every processor the model may have, before any is made.
    array_bytes_ = kMostProcessors * CacheArray::HostBytes(g1, line_shift_) +
                   (config.l2 ? kMostProcessors * CacheArray::HostBytes(config.l2->geometry, line_shift_) : 0) +
                   (config.l3 ? dies_.dies() * CacheArray::HostBytes(config.l3->geometry, line_shift_) : 0) +
                   directory_.size() * sizeof(directory_[0]);
    if (array_bytes_ > kMostHostBytes)
        throw SimError("the caches of this machine would take " + std::to_string(array_bytes_ >> 20) +
                       " MiB of host memory for the model's " + std::to_string(kMostProcessors) +
                       " processors, past its bound of " + std::to_string(kMostHostBytes >> 20) +
                       " MiB: smaller levels or longer lines");
}

std::string MemorySystem::Exhausted() const {
    return "the memory model's directory and records of lost lines passed its bound of " +
           std::to_string(kMostHostBytes >> 20) + " MiB of host memory (with its caches' " +
           std::to_string(array_bytes_ >> 20) + " MiB; each line of " + std::to_string(uint64_t{1} << line_shift_) +
           " bytes the guest touches costs an entry): longer lines or a smaller --memory-limit";
}

// Past the bound the model stops growing: the caller ends the run.
void MemorySystem::CheckGrowth() {
    constexpr uint64_t kRecordBytes = 64;  // a node of lost_ or recent_ with its bucket, roughly
    // A contended line's record: its node and a vector of a few stretches.
    const uint64_t queued = lines_ ? lines_->lines() * 2 * kRecordBytes : 0;
    if (array_bytes_ + leaf_bytes_ + (lost_.size() + recent_.size()) * kRecordBytes + queued > kMostHostBytes)
        exhausted_ = true;
}

MemorySystem::~MemorySystem() = default;

void MemorySystem::AddProcessor() {
    if (l1_.size() >= kMostProcessors)
        throw SimError("--cache models at most 64 processors; this run starts a 65th process");
    l1_.emplace_back().Build(config_.l1->geometry, line_shift_);
    if (config_.l2) l2_.emplace_back().Build(config_.l2->geometry, line_shift_);
    counts_.emplace_back(phases_);
    latest_.push_back(0);
    for (size_t level = 0; level < 2; ++level) {
        const std::optional<LevelConfig> &c = level ? config_.l2 : config_.l1;
        if (!c || !c->prefetch.on()) continue;
        prefetchers_[level].emplace_back(c->prefetch, line_shift_);
        in_flight_[level].emplace_back();
    }
}

uint64_t MemorySystem::Access(int32_t p, size_t phase, uint64_t now, uint32_t address, uint32_t bytes, bool store) {
    latest_[static_cast<size_t>(p)] = phase;
    // First, for every access of the guest: a hit in the L1 that changes no state, in as few steps and
    // registers as can be (the rest is AccessLines).
    const uint32_t line = address >> line_shift_;
    const uint64_t end = uint64_t{address} + bytes - 1;
    if (bytes == 0 || (end >> line_shift_) != line) return now + AccessLines(p, phase, now, address, bytes, store).cycles;
    CacheArray &c = l1_[static_cast<size_t>(p)];
    const uint32_t base = (line & (l1_sets_ - 1)) * l1_ways_;
    const uint32_t *tag = c.tag_at + base;
    uint32_t w = 0;
    while (w < l1_ways_ && (tag[w] & ~CacheArray::kPendingTag) != line) ++w;
    if (w == l1_ways_) return now + AccessLines(p, phase, now, address, bytes, store).cycles;
    const uint32_t way = base + w;
    if (store) {
        if (c.flags_at[way] != kModified) return now + AccessLines(p, phase, now, address, bytes, store).cycles;
    } else if (tag[w] & CacheArray::kPendingTag) {
        // A copy whose sharing miss is pending (its tag says so): a load stays here unless it reads a word
        // another wrote. A spinning process reads its flag in such a line again and again.
        if (c.pending[way] & Words(address, end, line))
            return now + AccessLines(p, phase, now, address, bytes, store).cycles;
    }
    CacheCounts &counts = counts_[static_cast<size_t>(p)][phase];
    ++counts.references;
    c.stamp_at[way] = ++c.uses;
    if (l1_cycles_) counts.stall_l1 += l1_cycles_;
    return now + l1_cycles_;
}

int32_t MemorySystem::CommonHitWay(int32_t p, uint32_t address, uint32_t bytes) const {
    const uint32_t line = address >> line_shift_;
    const uint64_t end = uint64_t{address} + bytes - 1;
    if (bytes == 0 || (end >> line_shift_) != line) return -1;
    const CacheArray &c = l1_[static_cast<size_t>(p)];
    const uint32_t base = (line & (l1_sets_ - 1)) * l1_ways_;
    for (uint32_t w = 0; w < l1_ways_; ++w) {
        const uint32_t tag = c.tag_at[base + w];
        if ((tag & ~CacheArray::kPendingTag) != line) continue;
        // As in Access: a load of a copy whose sharing miss is pending stays a common hit unless it reads a
        // word another wrote.
        if ((tag & CacheArray::kPendingTag) && (c.pending[base + w] & Words(address, end, line))) return -1;
        return static_cast<int32_t>(base + w);
    }
    return -1;
}

bool MemorySystem::Repeatable(int32_t p, const std::vector<RepeatedLoad> &loads) const {
    return std::all_of(loads.begin(), loads.end(),
                       [&](const RepeatedLoad &l) { return CommonHitWay(p, l.address, l.bytes) >= 0; });
}

void MemorySystem::Repeat(int32_t p, const std::vector<RepeatedLoad> &loads, uint64_t times) {
    if (loads.empty() || times == 0) return;
    CacheArray &c = l1_[static_cast<size_t>(p)];
    // Each access ages its line to ++uses: after the rounds, a way's age is that of its last access in the
    // last round.
    const uint64_t last_round = c.uses + (times - 1) * loads.size();
    for (size_t j = 0; j < loads.size(); ++j) {
        const RepeatedLoad &l = loads[j];
        c.stamp_at[CommonHitWay(p, l.address, l.bytes)] = last_round + j + 1;
        CacheCounts &counts = counts_[static_cast<size_t>(p)][l.phase];
        counts.references += times;
        counts.stall_l1 += times * l1_cycles_;
    }
    c.uses = last_round + loads.size();
    latest_[static_cast<size_t>(p)] = loads.back().phase;
}

AccessCost MemorySystem::AccessLines(int32_t p, size_t phase, uint64_t now, uint32_t address, uint32_t bytes,
                                     bool store) {
    CacheCounts &counts = counts_[static_cast<size_t>(p)][phase];
    // In 64 bits, and the end held to the address space: its last byte, not one that wraps to line 0.
    const uint64_t end = std::min<uint64_t>(uint64_t{address} + (bytes ? bytes : 1) - 1, UINT32_MAX);
    const uint32_t first = address >> line_shift_, last = static_cast<uint32_t>(end >> line_shift_);
    AccessCost cost;
    for (uint32_t line = first;; ++line) {
        Line(p, phase, now, line, address, end, store, counts, cost);
        if (line == last) break;
    }
    if (!queue_.empty()) IssuePrefetches(p, counts);
    return cost;
}

MemorySystem::Entry &MemorySystem::Lookup(uint32_t line) {
    std::unique_ptr<Entry[]> &leaf = directory_[line >> kLeafBits];
    if (!leaf) {
        leaf_bytes_ += sizeof(Entry) << kLeafBits;
        CheckGrowth();
        if (exhausted_) {
            spare_ = Entry{};
            return spare_;
        }
        leaf = std::make_unique<Entry[]>(size_t{1} << kLeafBits);
    }
    return leaf[line & ((uint32_t{1} << kLeafBits) - 1)];
}

void MemorySystem::Line(int32_t p, size_t phase, uint64_t now, uint32_t line, uint32_t address, uint64_t end,
                        bool store, CacheCounts &counts, AccessCost &cost) {
    ++counts.references;
    CacheArray &c = l1_[static_cast<size_t>(p)];
    const int32_t at = c.Find(line);
    if (at < 0) return Miss(p, phase, now, line, Words(address, end, line), store, counts, cost);
    const auto way = static_cast<size_t>(at);
    if (c.tag[way] & CacheArray::kPrefetchTag) FoundPrefetched(p, 0, c, way, now + cost.cycles, counts, cost);
    c.Touch(way);
    if (l1_cycles_) {
        cost.cycles += l1_cycles_;
        counts.stall_l1 += l1_cycles_;
    }
    // The common hits need nothing more: a store to a line held modified and untracked, a load of a line
    // whose sharing miss (if any) is settled.
    const uint8_t flags = c.flags[way];
    if (store ? flags == kModified : !(flags & kPending)) return;
    Hit(p, now + cost.cycles, line, static_cast<int32_t>(way), Words(address, end, line), store, counts, cost);
}

void MemorySystem::Hit(int32_t p, uint64_t now, uint32_t line, int32_t l1_way, uint64_t words, bool store,
                       CacheCounts &counts, AccessCost &cost) {
    const CacheArray &c = l1_[static_cast<size_t>(p)];
    const uint8_t flags = c.flags[static_cast<size_t>(l1_way)];
    if ((flags & kPending) && (words & c.pending[static_cast<size_t>(l1_way)])) CheckPending(p, line);
    if (!store) return;
    Entry &e = Lookup(line);
    if (flags & kDirty) {
        if (flags & kTrack) recent_[line] |= words;  // modified, and tracked while another has lost the line
        return;
    }
    if (!(flags & kExclusive)) {
        ++counts.upgrades;
        uint64_t others = e.holders & ~Bit(p);
        // Within the die (always, without dies) or across.
        const bool across = (others & ~dies_.mask(dies_.die(p))) != 0;
        const uint64_t cycles = across ? cross_die_cycles_ : config_.upgrade_cycles;
        cost.cycles += Contend(line, now, cycles, counts) + cycles;
        if (across) {
            ++counts.cross_die_upgrades;
            counts.stall_cross_die += cycles;
        } else {
            counts.stall_upgrade += cycles;
        }
        while (others) {
            const int32_t q = __builtin_ctzll(others);
            others &= others - 1;
            Invalidate(q, line, e);
            ++counts.invalidations_sent;
        }
    }
    Own(p, line, l1_way, e, words);
}

void MemorySystem::Own(int32_t p, uint32_t line, int32_t l1_way, Entry &e, uint64_t words) {
    e.dirty = e.writer = static_cast<int8_t>(p);
    DropAcross(line, dies_.die(p), e);
    const bool track = (e.stolen & ~Bit(p)) != 0;
    if (track) recent_[line] = words;
    const auto set = static_cast<uint8_t>(kModified | (track ? kTrack : 0)), clear = track ? uint8_t{0} : kTrack;
    CacheArray &c = l1_[static_cast<size_t>(p)];
    const auto way = static_cast<size_t>(l1_way);
    SetWay(c, way, static_cast<uint8_t>((c.flags[way] & ~clear) | set));
    if (l2_.empty()) return;
    CacheArray &c2 = l2_[static_cast<size_t>(p)];
    const int32_t at2 = c2.Find(line);
    if (at2 >= 0) SetWay(c2, static_cast<size_t>(at2), static_cast<uint8_t>((c2.flags[static_cast<size_t>(at2)] & ~clear) | set));
}

void MemorySystem::SetWay(CacheArray &c, size_t way, uint8_t flags) {
    c.flags[way] = flags;
    if (c.tag[way] != kInvalid) c.tag[way] = (c.tag[way] & ~kPendingTag) | ((flags & kPending) ? kPendingTag : 0);
}

void MemorySystem::SetFlags(int32_t p, uint32_t line, uint8_t set, uint8_t clear) {
    for (std::vector<CacheArray> *level : {&l1_, &l2_}) {
        if (level->empty()) continue;
        CacheArray &c = (*level)[static_cast<size_t>(p)];
        const int32_t at = c.Find(line);
        if (at >= 0) {
            const auto way = static_cast<size_t>(at);
            SetWay(c, way, static_cast<uint8_t>((c.flags[way] & ~clear) | set));
        }
    }
}

// The owner's stores of its tenure become what each processor that has lost the line will find written. A
// tenure is tracked exactly while recent_ holds its line (and the owner's copy has kTrack), so an untracked
// one, the common case, costs nothing here.
void MemorySystem::EndTenure(uint32_t line, Entry &e) {
    if (e.dirty < 0 || recent_.empty()) return;
    const auto it = recent_.find(line);
    if (it == recent_.end()) return;
    uint64_t lost = e.stolen;
    while (lost) {
        const int32_t r = __builtin_ctzll(lost);
        lost &= lost - 1;
        lost_[Key(line, r)].written |= it->second;
    }
    recent_.erase(it);
    SetFlags(e.dirty, line, 0, kTrack);
}

void MemorySystem::Invalidate(int32_t q, uint32_t line, Entry &e) {
    CacheArray &c = l1_[static_cast<size_t>(q)];
    const int32_t at = c.Find(line);
    if (at >= 0) {
        LeaveWay(q, 0, c, static_cast<size_t>(at));
        c.Drop(static_cast<size_t>(at));
    }
    if (!l2_.empty()) {
        CacheArray &c2 = l2_[static_cast<size_t>(q)];
        const int32_t at2 = c2.Find(line);
        if (at2 >= 0) {
            LeaveWay(q, 1, c2, static_cast<size_t>(at2));
            c2.Drop(static_cast<size_t>(at2));
        }
    }
    if (e.dirty == q) {
        EndTenure(line, e);
        e.dirty = -1;
    }
    e.holders &= ~Bit(q);
    e.stolen |= Bit(q);
    lost_[Key(line, q)] = Lost{};  // a false sharing miss still pending stays false
    if ((lost_.size() & 0xfff) == 0) CheckGrowth();
    ++counts_[static_cast<size_t>(q)][latest_[static_cast<size_t>(q)]].invalidations_received;
}

// An access to a word another wrote: the pending false sharing miss was true sharing.
void MemorySystem::CheckPending(int32_t p, uint32_t line) {
    const auto it = lost_.find(Key(line, p));
    if (it != lost_.end() && it->second.pending >= 0) {
        CacheCounts &counts = counts_[static_cast<size_t>(p)][static_cast<size_t>(it->second.pending)];
        --counts.false_sharing;
        ++counts.true_sharing;
        if (it->second.pending_l2) {
            --counts.l2.false_sharing;
            ++counts.l2.true_sharing;
        }
        lost_.erase(it);
    }
    SetFlags(p, line, 0, kPending);
}

uint64_t MemorySystem::Transport(int32_t p, uint32_t die, uint64_t now, CacheCounts &counts) {
    if (!l3_.empty()) {
        const uint64_t wait = l3_bandwidth_.empty() ? 0 : l3_bandwidth_[die].Request(now, p);
        counts.wait_l3 += wait;
        return wait;
    }
    const uint64_t wait = memory_bandwidth_ ? memory_bandwidth_->Request(now, p) : 0;
    counts.wait_memory += wait;
    return wait;
}

uint64_t MemorySystem::Contend(uint32_t line, uint64_t now, uint64_t hold, CacheCounts &counts) {
    if (!lines_) return 0;
    const uint64_t wait = lines_->Request(line, now, hold);
    counts.wait_line += wait;
    return wait;
}

bool MemorySystem::HeldAcross(uint32_t line, uint32_t die, const Entry &e) const {
    if (e.holders & ~dies_.mask(die)) return true;
    for (uint32_t d = 0; d < l3_.size(); ++d)
        if (d != die && (e.l3_ever >> d & 1) && l3_[d].Find(line) >= 0) return true;
    return false;
}

// The other dies' copies are stale once a store makes the line this processor's.
void MemorySystem::DropAcross(uint32_t line, uint32_t die, const Entry &e) {
    if (l3_.size() < 2) return;
    for (uint32_t d = 0; d < l3_.size(); ++d)
        if (d != die && (e.l3_ever >> d & 1)) {
            const int32_t at = l3_[d].Find(line);
            if (at >= 0) l3_[d].Drop(static_cast<size_t>(at));
        }
}

void MemorySystem::FillL3(int32_t p, uint32_t die, uint64_t now, uint32_t line, bool dirty) {
    CacheArray &c = l3_[die];
    int32_t at = c.Find(line);
    if (at < 0) {
        const uint32_t victim = c.Victim(line);
        // The victim's dirty data goes to memory behind the requester's back: room taken, no one waits.
        if (c.tag[victim] != kInvalid && (c.flags[victim] & kDirty) && memory_bandwidth_)
            memory_bandwidth_->Request(now, p);
        c.Put(victim, line);
        c.flags[victim] = 0;
        at = static_cast<int32_t>(victim);
    }
    const auto way = static_cast<size_t>(at);
    c.Touch(way);
    if (dirty) c.flags[way] |= kDirty;
}

// The private hierarchy of p gives up a line to a replacement of its own.
void MemorySystem::Evict(int32_t p, uint64_t now, uint32_t line, uint8_t flags, CacheCounts &counts) {
    if (!l2_.empty()) {  // inclusion: the L1's copy goes with the L2's
        CacheArray &c = l1_[static_cast<size_t>(p)];
        const int32_t at = c.Find(line);
        if (at >= 0) {
            LeaveWay(p, 0, c, static_cast<size_t>(at));
            c.Drop(static_cast<size_t>(at));
        }
    }
    Entry &old = Lookup(line);  // a leaf once made stays where it is, so the caller's entry is still valid
    old.holders &= ~Bit(p);
    if (old.dirty == p) {
        EndTenure(line, old);
        old.dirty = -1;
    }
    // A copy has a record in lost_ only while its miss is pending (and then the flag says so): that miss
    // stays false.
    if (flags & kPending) lost_.erase(Key(line, p));
    if (!(flags & kDirty)) return;
    ++counts.writebacks;
    if (!l3_.empty()) {
        const uint32_t die = dies_.die(p);
        if (!l3_bandwidth_.empty()) l3_bandwidth_[die].Request(now, p);
        FillL3(p, die, now, line, true);
        old.l3_ever |= uint32_t{1} << die;
    } else if (memory_bandwidth_) {
        memory_bandwidth_->Request(now, p);
    }
}

void MemorySystem::Miss(int32_t p, size_t phase, uint64_t now, uint32_t line, uint64_t words, bool store,
                        CacheCounts &counts, AccessCost &cost) {
    const uint64_t bit = Bit(p);
    ++counts.misses;
    ++cost.misses;
    Entry &e = Lookup(line);
    if (e.writer >= 0 && e.writer != p) ++counts.remote;
    CacheArray &c1 = l1_[static_cast<size_t>(p)];
    if (!prefetchers_[0].empty()) Trigger(p, 0, line, now + cost.cycles);

    // An L1 miss that the L2 serves: the L1 lost the line to a replacement (its own or its L2's), and the
    // copy's state is the L2's.
    if (!l2_.empty()) {
        CacheArray &c2 = l2_[static_cast<size_t>(p)];
        ++counts.l2.references;
        const int32_t at2 = c2.Find(line);
        if (at2 >= 0 && (c2.tag[static_cast<size_t>(at2)] & CacheArray::kPrefetchTag))
            FoundPrefetched(p, 1, c2, static_cast<size_t>(at2), now + cost.cycles, counts, cost);
        if (at2 >= 0) {
            ++counts.capacity;
            cost.cycles += config_.l2->cycles;
            counts.stall_l2 += config_.l2->cycles;
            c2.Touch(static_cast<size_t>(at2));
            const uint32_t victim = c1.Victim(line);  // in the L2 as well: nothing to write back
            LeaveWay(p, 0, c1, victim);
            c1.Put(victim, line);
            c1.Touch(victim);
            SetWay(c1, victim, c2.flags[static_cast<size_t>(at2)]);
            c1.pending[victim] = c2.pending[static_cast<size_t>(at2)];
            if (store ? c1.flags[victim] != kModified : (c1.flags[victim] & kPending) != 0)
                Hit(p, now + cost.cycles, line, static_cast<int32_t>(victim), words, store, counts, cost);
            return;
        }
        ++counts.l2.misses;
        if (!prefetchers_[1].empty()) Trigger(p, 1, line, now + cost.cycles);
    }

    // A miss of the whole private hierarchy: its kind, at both levels where there are two.
    LevelCounts ignored;
    LevelCounts &l2 = l2_.empty() ? ignored : counts.l2;
    bool pending = false;
    uint64_t pending_words = 0;
    if (!(e.ever & bit)) {
        ++counts.cold;
        ++l2.cold;
    } else if (e.stolen & bit) {
        ++counts.coherence;
        EndTenure(line, e);  // the owner's stores so far are written
        const auto it = lost_.find(Key(line, p));
        const uint64_t written = it != lost_.end() ? it->second.written : 0;
        if (words & written) {
            ++counts.true_sharing;
            ++l2.true_sharing;
            lost_.erase(it);
        } else {
            ++counts.false_sharing;
            ++l2.false_sharing;
            if (written) {
                it->second.pending = static_cast<int32_t>(phase);
                it->second.pending_l2 = !l2_.empty();
                pending = true;
                pending_words = written;
            } else if (it != lost_.end()) {
                lost_.erase(it);
            }
        }
    } else {
        ++counts.capacity;
        ++l2.capacity;
    }

    const uint64_t at_time = now + cost.cycles;
    Fetch(p, at_time, line, e, store, counts, cost);

    // The line's place in the hierarchy: the L2's victim leaves both levels, the L1's only the L1 where an L2
    // holds it.
    // A store makes the line modified here at once (what Own does for a hit, without finding the ways again).
    const bool track = store && (e.stolen & ~bit) != 0;
    const auto flags = static_cast<uint8_t>((store ? kModified : (e.holders & ~bit) == 0 ? kExclusive : 0) |
                                            (track ? kTrack : 0) | (pending ? kPending : 0));
    if (!l2_.empty()) {
        CacheArray &c2 = l2_[static_cast<size_t>(p)];
        const uint32_t victim = c2.Victim(line);
        LeaveWay(p, 1, c2, victim);
        if (c2.tag[victim] != kInvalid) Evict(p, at_time, c2.tag[victim] & ~kMarkTags, c2.flags[victim], counts);
        c2.Put(victim, line);
        c2.Touch(victim);
        SetWay(c2, victim, flags);
        c2.pending[victim] = pending_words;
    }
    const uint32_t victim = c1.Victim(line);
    LeaveWay(p, 0, c1, victim);
    if (c1.tag[victim] != kInvalid && l2_.empty()) Evict(p, at_time, c1.tag[victim] & ~kMarkTags, c1.flags[victim], counts);
    c1.Put(victim, line);
    c1.Touch(victim);
    SetWay(c1, victim, flags);
    c1.pending[victim] = pending_words;
    e.holders |= bit;
    e.ever |= bit;
    e.stolen &= ~bit;
    if (store) {
        e.dirty = e.writer = static_cast<int8_t>(p);
        if (track) recent_[line] = words;
    }
}

// Where the data comes from.
void MemorySystem::Fetch(int32_t p, uint64_t at_time, uint32_t line, Entry &e, bool store, CacheCounts &counts,
                         AccessCost &cost) {
    const uint64_t bit = Bit(p);
    const uint32_t die = dies_.die(p), die_bit = uint32_t{1} << die;
    if (e.dirty >= 0 && e.dirty != p) {
        const int32_t owner = e.dirty;
        ++counts.transfers;
        const bool across = dies_.die(owner) != die;
        const uint64_t cycles = across ? cross_die_cycles_ : transfer_cycles_;
        const uint64_t queued = Contend(line, at_time, cycles, counts);
        const uint64_t wait = Transport(p, die, at_time + queued, counts);
        cost.cycles += queued + cycles + wait;
        if (across) {
            ++counts.cross_die;
            counts.stall_cross_die += cycles;
        } else {
            counts.stall_transfer += cycles;
        }
        if (store) {
            Invalidate(owner, line, e);
            ++counts.invalidations_sent;
        } else {
            EndTenure(line, e);
            SetFlags(owner, line, 0, kModified | kTrack);
            e.dirty = -1;
        }
    } else if (!l3_.empty()) {
        ++counts.l3.references;
        CacheArray &l3 = l3_[die];
        const int32_t at3 = l3.Find(line);
        enum class From { kL3, kDie, kAcross, kMemory };
        From from = From::kMemory;
        if (at3 >= 0) from = From::kL3;
        else if (l3_.size() > 1 && (e.holders & dies_.mask(die) & ~bit)) from = From::kDie;
        else if (l3_.size() > 1 && HeldAcross(line, die, e)) from = From::kAcross;
        const uint64_t hold = from == From::kMemory   ? config_.memory_cycles
                              : from == From::kAcross ? cross_die_cycles_
                                                      : config_.l3->cycles;
        const uint64_t queued = Contend(line, at_time, hold, counts);
        const uint64_t start = at_time + queued;
        const uint64_t wait = Transport(p, die, start, counts);
        cost.cycles += queued + wait;
        if (from == From::kL3 || from == From::kDie) {
            if (from == From::kL3) l3.Touch(static_cast<size_t>(at3));
            else FillL3(p, die, start + wait, line, false);
            cost.cycles += config_.l3->cycles;
            counts.stall_l3 += config_.l3->cycles;
        } else {
            ++counts.l3.misses;
            ++((e.l3_ever & die_bit) ? counts.l3.capacity : counts.l3.cold);
            if (from == From::kAcross) {
                ++counts.cross_die;
                cost.cycles += cross_die_cycles_;
                counts.stall_cross_die += cross_die_cycles_;
            } else {
                const uint64_t memory_wait = memory_bandwidth_ ? memory_bandwidth_->Request(start + wait, p) : 0;
                counts.wait_memory += memory_wait;
                cost.cycles += config_.memory_cycles + memory_wait;
                counts.stall_memory += config_.memory_cycles;
            }
            FillL3(p, die, start + wait, line, false);
        }
        e.l3_ever |= die_bit;
    } else {
        const uint64_t queued = Contend(line, at_time, config_.memory_cycles, counts);
        const uint64_t wait = Transport(p, die, at_time + queued, counts);
        cost.cycles += queued + config_.memory_cycles + wait;
        counts.stall_memory += config_.memory_cycles;
    }
    if (store) DropAcross(line, die, e);

    // The others' copies: invalidated by a store, no longer alone after a load.
    uint64_t others = e.holders & ~bit;
    while (others) {
        const int32_t q = __builtin_ctzll(others);
        others &= others - 1;
        if (store) {
            Invalidate(q, line, e);
            ++counts.invalidations_sent;
        } else {
            SetFlags(q, line, 0, kExclusive);
        }
    }
}

// The sharing misses still pending, of processor p or of every one (p < 0), stay false: the counts they
// would move between are about to be cleared.
void MemorySystem::DropPending(int32_t p) {
    for (auto it = lost_.begin(); it != lost_.end();) {
        if (it->second.pending >= 0 && (p < 0 || static_cast<int32_t>(it->first & 63) == p)) it = lost_.erase(it);
        else ++it;
    }
    for (std::vector<CacheArray> *level : {&l1_, &l2_})
        for (size_t q = 0; q < level->size(); ++q) {
            if (p >= 0 && q != static_cast<size_t>(p)) continue;
            CacheArray &c = (*level)[q];
            for (uint8_t &f : c.flags) f &= static_cast<uint8_t>(~kPending);
            for (uint32_t &t : c.tag)
                if (t != kInvalid) t &= ~kPendingTag;
        }
}

void MemorySystem::ClearCounts(int32_t p) {
    DropPending(p);
    for (Bandwidth &b : l3_bandwidth_) b.NewRequester(p);
    if (memory_bandwidth_) memory_bandwidth_->NewRequester(p);
    std::vector<CacheCounts> &per_phase = counts_[static_cast<size_t>(p)];
    std::fill(per_phase.begin(), per_phase.end(), CacheCounts{});
    latest_[static_cast<size_t>(p)] = 0;
}

void MemorySystem::ClearCounts() {
    DropPending(-1);
    for (std::vector<CacheCounts> &per_phase : counts_) std::fill(per_phase.begin(), per_phase.end(), CacheCounts{});
}
