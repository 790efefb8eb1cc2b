// zavi-sim: the memory system (see memory_system.h): its construction and
// bounds, the first step of every access (the common hit), the repeated
// loads of a fast-forward, the directory's leaves and the counts' clearing.
// A request's path through the levels is memory_request.cpp, beyond the
// private caches memory_fetch.cpp.
#include "memory/memory_system.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "support/error.h"

namespace {
constexpr const char *kRoomText = "this process can still have under its address-space limit (ulimit -v)";
}  // namespace

MemorySystem::MemorySystem(const MemoryConfig &config, size_t phases, uint64_t host_room)
    : config_(config), phases_(std::max<size_t>(phases, 1)), host_room_(host_room) {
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
    // The arrays of every processor the model may have and of every die, and the directory's top, counted
    // before any of them is made: a machine past the bound costs nothing before its refusal.
    const uint64_t lines = uint64_t{1} << (32 - line_shift_);
    const size_t leaves = static_cast<size_t>(std::max<uint64_t>(lines >> kLeafBits, 1));
    processor_bytes_ = CacheArray::HostBytes(g1, line_shift_) +
                       (config.l2 ? CacheArray::HostBytes(config.l2->geometry, line_shift_) : 0);
    built_bytes_ = (config.l3 ? dies_.dies() * CacheArray::HostBytes(config.l3->geometry, line_shift_) : 0) +
                   leaves * sizeof(directory_[0]);
    array_bytes_ = kMostProcessors * processor_bytes_ + built_bytes_;
    if (array_bytes_ > kMostHostBytes)
        throw SimError(Join({"the caches of this machine would take ", std::to_string(array_bytes_ >> 20),
                             " MiB of host memory for the model's ", std::to_string(kMostProcessors),
                             " processors, past its bound of ", std::to_string(kMostHostBytes >> 20),
                             " MiB: smaller levels or longer lines"}));
    if (built_bytes_ + processor_bytes_ > host_room_) throw SimError(PastTheRoom(built_bytes_ + processor_bytes_));
    if (config.l3)
        for (size_t d = 0; d < dies_.dies(); ++d) {
            l3_.emplace_back().Build(config.l3->geometry, line_shift_);
            if (config.l3->bandwidth) l3_bandwidth_.emplace_back(config.l3->bandwidth, config.fair_bandwidth);
        }
    if (config.line_contention) lines_.emplace();
    scattered_pages_ = config.scattered_pages;
    if (config.memory_bandwidth) memory_bandwidth_.emplace(config.memory_bandwidth, config.fair_bandwidth);
    directory_.resize(leaves);
    // A wide L1 is searched by its map, never in the first step: a scan of no ways there misses at once.
    if (l1_ways_ > CacheArray::kScanWays) l1_sets_ = 1, l1_ways_ = 0;
}

std::string MemorySystem::PastTheRoom(uint64_t bytes) const {
    return Join({"the caches of this machine would take ", std::to_string(bytes >> 20), " MiB of host memory for ",
                 std::to_string(l1_.size() + 1), " processors, past the ", std::to_string(host_room_ >> 20),
                 " MiB ", kRoomText, ": smaller levels, longer lines or fewer processes"});
}

std::string MemorySystem::Exhausted() const {
    const std::string line = std::to_string(uint64_t{1} << line_shift_);
    const char *remedy = ": longer lines or a smaller --memory-limit";
    if (room_exhausted_)
        return Join({"the memory model's directory and records of lost lines passed its bound of ",
                     std::to_string(host_room_ >> 20), " MiB of host memory, what ", kRoomText, "; its caches take ",
                     std::to_string(built_bytes_ >> 20), " MiB, and each line of ", line,
                     " bytes the guest touches costs an entry", remedy});
    return Join({"the memory model's directory and records of lost lines passed its bound of ",
                 std::to_string(kMostHostBytes >> 20), " MiB of host memory (with its caches' ",
                 std::to_string(array_bytes_ >> 20), " MiB; each line of ", line,
                 " bytes the guest touches costs an entry)", remedy});
}

// Past the bound the model stops growing: the caller ends the run.
void MemorySystem::CheckGrowth() {
    constexpr uint64_t kRecordBytes = 64;  // a node of lost_ or recent_ with its bucket, roughly
    // A contended line's record: its node and a vector of a few stretches.
    const uint64_t queued = lines_ ? lines_->lines() * 2 * kRecordBytes : 0;
    const uint64_t grown = leaf_bytes_ + (lost_.size() + recent_.size()) * kRecordBytes + queued;
    room_exhausted_ = built_bytes_ + grown > host_room_;
    if (array_bytes_ + grown > kMostHostBytes || room_exhausted_) exhausted_ = true;
}

MemorySystem::~MemorySystem() = default;

// Each step a bijection of the 20-bit page numbers (a shift-and-xor, a product by an odd number), so that no two
// pages share a frame and the frame's low bits depend on every bit of the page's number.
uint32_t MemorySystem::ScatterPage(uint32_t address) {
    constexpr uint32_t kPageBits = 12, kMask = (uint32_t{1} << (32 - kPageBits)) - 1;
    uint32_t page = address >> kPageBits;
    page ^= page >> 11;
    page = (page * 0x2C1B3u) & kMask;
    page ^= page >> 9;
    page = (page * 0x1D37Bu) & kMask;
    page ^= page >> 10;
    return page << kPageBits | (address & ((uint32_t{1} << kPageBits) - 1));
}

void MemorySystem::AddProcessor() {
    if (l1_.size() >= kMostProcessors)
        throw SimError("--cache models at most " + std::to_string(kMostProcessors) + " processors; this run starts a " +
                       std::to_string(kMostProcessors + 1) + "th process");
    if (built_bytes_ + processor_bytes_ > host_room_) throw SimError(PastTheRoom(built_bytes_ + processor_bytes_));
    built_bytes_ += processor_bytes_;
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

// First, for every access of the guest: a hit in the L1 that changes no state, in as few steps and registers as
// can be (the rest is AccessLines).
[[gnu::always_inline]] inline uint64_t MemorySystem::Serve(int32_t p, size_t phase, uint64_t now, uint32_t address,
                                                           uint32_t bytes, bool store) {
    address = Frame(address);
    latest_[static_cast<size_t>(p)] = phase;
    const int32_t way = CommonHitWay(p, address, bytes, store);
    if (way < 0) return now + AccessLines(p, phase, now, address, bytes, store).cycles;
    CacheArray &c = l1_[static_cast<size_t>(p)];
    CacheCounts &counts = counts_[static_cast<size_t>(p)][phase];
    ++counts.references;
    c.stamp_at[way] = ++c.uses;
    if (l1_cycles_) counts.stall_l1 += l1_cycles_;
    return now + l1_cycles_;
}

uint64_t MemorySystem::Access(int32_t p, size_t phase, uint64_t now, uint32_t address, uint32_t bytes, bool store) {
#ifdef SIM_CHECK_INVARIANTS
    const uint64_t done = Serve(p, phase, now, address, bytes, store);
    CheckOrAbort();
    return done;
#else
    return Serve(p, phase, now, address, bytes, store);
#endif
}

void MemorySystem::CheckOrAbort() const {
    const std::string breach = CheckInvariants();
    if (breach.empty()) return;
    fprintf(stderr, "zavi-sim: the memory model broke its own rules: %s\n", breach.c_str());
    abort();
}

bool MemorySystem::Repeatable(int32_t p, const std::vector<RepeatedLoad> &loads) const {
    return std::all_of(loads.begin(), loads.end(),
                       [&](const RepeatedLoad &l) { return CommonHitWay(p, Frame(l.address), l.bytes, false) >= 0; });
}

void MemorySystem::Repeat(int32_t p, const std::vector<RepeatedLoad> &loads, uint64_t times) {
    if (loads.empty() || times == 0) return;
    CacheArray &c = l1_[static_cast<size_t>(p)];
    // Each access ages its line to ++uses: after the rounds, a way's age is that of its last access in the
    // last round.
    const uint64_t last_round = c.uses + (times - 1) * loads.size();
    for (size_t j = 0; j < loads.size(); ++j) {
        const RepeatedLoad &l = loads[j];
        c.stamp_at[CommonHitWay(p, Frame(l.address), l.bytes, false)] = last_round + j + 1;
        CacheCounts &counts = counts_[static_cast<size_t>(p)][l.phase];
        counts.references += times;
        counts.stall_l1 += times * l1_cycles_;
    }
    c.uses = last_round + loads.size();
    latest_[static_cast<size_t>(p)] = loads.back().phase;
#ifdef SIM_CHECK_INVARIANTS
    CheckOrAbort();
#endif
}

AccessCost MemorySystem::AccessLines(int32_t p, size_t phase, uint64_t now, uint32_t address, uint32_t bytes,
                                     bool store) {
    CacheCounts &counts = counts_[static_cast<size_t>(p)][phase];
    // In 64 bits, and the end held to the address space: its last byte, not one that wraps to line 0.
    const uint64_t end = std::min<uint64_t>(uint64_t{address} + (bytes ? bytes : 1) - 1, UINT32_MAX);
    const uint32_t first = address >> line_shift_, last = static_cast<uint32_t>(end >> line_shift_);
    AccessCost cost;
    for (uint32_t line = first;; ++line) {
        Line({p, line, Words(address, end, line), phase, store, false, 0}, now, counts, cost);
        if (line == last) break;
    }
    if (!queue_.empty()) IssuePrefetches(p, counts);
    return cost;
}

MemorySystem::Entry &MemorySystem::Lookup(uint32_t line) {
    std::unique_ptr<Leaf> &leaf = directory_[line >> kLeafBits];
    if (!leaf) {
        leaf_bytes_ += sizeof(Entry) << kLeafBits;
        CheckGrowth();
        if (exhausted_) {
            spare_ = Entry{};
            return spare_;
        }
        leaf = std::make_unique<Leaf>();
        leaves_.push_back(line >> kLeafBits);
    }
    const uint32_t i = line & ((uint32_t{1} << kLeafBits) - 1);
    leaf->looked_up[i / 64] |= uint64_t{1} << (i % 64);
    return leaf->entries[i];
}

const MemorySystem::Entry *MemorySystem::Find(uint32_t line) const {
    const std::unique_ptr<Leaf> &leaf = directory_[line >> kLeafBits];
    return leaf ? &leaf->entries[line & ((uint32_t{1} << kLeafBits) - 1)] : nullptr;
}

void MemorySystem::SetHorizon(int32_t q, uint64_t clock) {
    for (Bandwidth &b : l3_bandwidth_) b.SetHorizon(q, clock);
    if (memory_bandwidth_) memory_bandwidth_->SetHorizon(q, clock);
}

// The sharing misses still pending, of processor p or of every one (p < 0), stay false: the counts they
// would move between are about to be cleared.
void MemorySystem::DropPending(int32_t p) {
    for (auto it = lost_.begin(); it != lost_.end();) {
        const auto of = static_cast<int32_t>(it->first & (kMostProcessors - 1));
        if (it->second.pending >= 0 && (p < 0 || of == p)) it = lost_.erase(it);
        else ++it;
    }
    for (std::vector<CacheArray> *level : {&l1_, &l2_})
        for (size_t q = 0; q < level->size(); ++q) {
            if (p >= 0 && q != static_cast<size_t>(p)) continue;
            CacheArray &c = (*level)[q];
            for (uint8_t &f : c.flags) f &= static_cast<uint8_t>(~kPending);
            for (uint32_t &t : c.tag)
                if (t != CacheArray::kInvalid) t &= ~kPendingTag;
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
