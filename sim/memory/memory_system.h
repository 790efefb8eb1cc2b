// zavi-sim: the simulated processors' memory system, as a MemoryConfig
// describes it: per processor a private L1 and optionally a private L2, an
// L3 shared by all processors optionally (or one per die, each shared by
// the die's processors), and the memory.
//
// Policies:
// - Every cache is write-allocate, write-back, LRU within a set.
// - The L2 is inclusive of its L1: a line leaving the L2 leaves the L1 too.
//   Together they are the processor's private hierarchy, which the
//   coherence protocol sees as one cache.
// - The L3 is neither inclusive nor exclusive: a line fetched from memory is
//   put there, and so is a dirty line written back from a private
//   hierarchy; a line leaving the L3 stays wherever else it is.
// - Coherence is MESI between the private hierarchies, kept by a full
//   directory beside the memory (one entry per line any processor touched).
//   A load of a line others hold clean shares it; a store to a shared line
//   is an upgrade (the others' copies are invalidated, no data moves); a
//   miss on a line another hierarchy holds dirty takes it from there (a
//   transfer), leaving that copy shared and clean on a load and invalid on a
//   store.
//
// Dies (a die map in the L3's config): each die has its own L3 of the L3's
// geometry, cycles and bandwidth, shared by its processors (see DieMap for
// processors past the map). A miss of a processor's private hierarchy is
// served, in this order of precedence:
// - by a transfer from the processor holding the line dirty: its transfer
//   cycles within the die, the cross-die cycles from another die;
// - by the die's L3 (its cycles);
// - by a copy another processor of the die holds clean: as its L3 would (its
//   cycles, an L3 hit), the line put in the L3;
// - by another die that holds it (in its L3 or a processor's private caches):
//   the cross-die cycles, an L3 miss, the line put in the die's L3;
// - by the memory, an L3 miss, the line put in the die's L3.
// A store to a line others share is an upgrade of the upgrade cycles if
// every other copy is on its die, of the cross-die cycles if one is on
// another die; a store also drops the line from the other dies' L3s. A
// write-back goes to the writer's die's L3. A transfer or an L3 access takes
// room in the bandwidth of the requester's die's L3. Without a die map there
// is one L3 and no other die, and a clean copy in another processor's
// private caches serves nothing (the L3 or the memory does); with dies it
// serves, since a line another die holds clean costs the cross-die cycles
// and one a processor of the same die holds must not cost more (the
// memory's).
//
// Each L1 and L2 miss has one kind: cold (this processor never held the
// line), true or false sharing (it held the line and lost it to another's
// store), or capacity/conflict (it lost it to a replacement of its own, or
// the L1 to its L2's). A sharing miss is true sharing if, while the line is
// back in this processor's caches, it reads or writes a word that another
// processor wrote since it lost the line, and false sharing otherwise: it
// is counted false at the miss and moved to true at the first such access.
// Words are 4 bytes, or line / 64 for lines past 256 bytes.
//
// Time: an access served by a level adds that level's cycles to its
// processor's clock (a blocking load or store on a core that does one
// instruction a cycle); a transfer adds the transfer's cycles, an upgrade
// the upgrade's. The shared L3 and the memory serve a bounded number of
// lines in each window of 100 cycles of the requester's clock (see
// Bandwidth); a request that finds its window full waits for the next one
// with room, and the wait adds to its clock. With line contention, the
// requests for one line that leave the private hierarchies (the misses and
// the upgrades) are served one after another, each holding the line for the
// cycles of its service (a transfer's, an L3 hit's, the memory's, an
// upgrade's, the cross-die cycles; a bandwidth wait does not hold it): a
// request that finds the line held waits first (see LineQueue).
//
// Prefetchers (prefetcher.h, memory_prefetch.cpp): a private level's copy a
// prefetch brought is marked in its tag until a demand finds it, so that no
// common hit does; the prefetch's fill is a load's miss that nobody waits
// for, and it counts only in the prefetches' own figures.
//
// The model counts, per processor and per phase of its program, and an
// access answers the cycle at which its data is there; the caller owns the
// clocks and decides what its processor waits for (a blocking core waits
// for each access).
#ifndef SIM_MEMORY_SYSTEM_H
#define SIM_MEMORY_SYSTEM_H

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/memory_port.h"
#include "memory/bandwidth.h"
#include "memory/die_map.h"
#include "memory/line_queue.h"
#include "memory/memory_config.h"
#include "memory/prefetcher.h"

// The counts of one level beyond the L1 (the L1's are CacheCounts' first).
struct LevelCounts {
    uint64_t references = 0, misses = 0, cold = 0, capacity = 0, true_sharing = 0, false_sharing = 0;

    void Add(const LevelCounts &c) {
        references += c.references;
        misses += c.misses;
        cold += c.cold;
        capacity += c.capacity;
        true_sharing += c.true_sharing;
        false_sharing += c.false_sharing;
    }
};

// A private level's prefetches: issued; useful, a demand found the line before it left (late: still in flight,
// of the useful); useless, it left unused (evicted, or invalidated by another's store); taken, the fill took the
// line from another processor (a transfer from its dirty copy, or its exclusive copy made shared).
struct PrefetchCounts {
    uint64_t issued = 0, useful = 0, late = 0, useless = 0, taken = 0;

    void Add(const PrefetchCounts &c) {
        issued += c.issued;
        useful += c.useful;
        late += c.late;
        useless += c.useless;
        taken += c.taken;
    }
};

struct CacheCounts {
    // The L1's: each miss is cold, coherence (true or false sharing) or capacity.
    uint64_t references = 0, misses = 0;
    uint64_t cold = 0, coherence = 0, capacity = 0;
    uint64_t transfers = 0, writebacks = 0;  // lines taken dirty from another hierarchy; written back from this one
    uint64_t remote = 0;                     // L1 misses, of any kind, on a line another processor stored last
    uint64_t true_sharing = 0, false_sharing = 0;  // the L1's coherence misses by kind
    uint64_t upgrades = 0, invalidations_sent = 0, invalidations_received = 0;
    LevelCounts l2, l3;
    // Cycles added to the clock by the accesses each level served, by
    // transfers and upgrades, and waited for a full L3 or memory.
    uint64_t stall_l1 = 0, stall_l2 = 0, stall_l3 = 0, stall_memory = 0, stall_transfer = 0, stall_upgrade = 0;
    uint64_t wait_l3 = 0, wait_memory = 0;
    PrefetchCounts l1_prefetch, l2_prefetch;
    uint64_t wait_prefetch = 0;  // cycles demands waited for a prefetched line still in flight
    // With dies: the misses another die served (a dirty line's transfer, or a line its L3 or private caches
    // held clean), the upgrades that invalidated a copy on another die, and the cycles of both (not in
    // stall_transfer, stall_upgrade or stall_l3). With line contention: the cycles waited for a line held
    // by another request.
    uint64_t cross_die = 0, cross_die_upgrades = 0, stall_cross_die = 0, wait_line = 0;

    void Add(const CacheCounts &c);
};

// What one access costs, as the model adds it up.
struct AccessCost {
    uint32_t misses = 0;  // of the L1
    uint64_t cycles = 0;  // stalls and waits
};

// One set-associative array of lines, as each cache level keeps them (the state bits are the memory
// system's).
struct alignas(64) CacheArray {
    // A copy whose sharing miss is pending (the memory system's kPending) has this bit in its tag too (line
    // numbers are below 2^30), so that the common hit's search finds only copies with nothing pending;
    // Find ignores it.
    static constexpr uint32_t kPendingTag = uint32_t{1} << 31;
    // A copy a prefetch brought that no demand has found yet has this bit in its tag, so that no common hit
    // finds it (a demand's first access counts and may wait); Find ignores it too.
    static constexpr uint32_t kPrefetchTag = uint32_t{1} << 30;
    static constexpr uint32_t kMarkTags = kPendingTag | kPrefetchTag;
    // Sets of more ways than this are wide: a line is found by a map and the victim by a list in LRU order,
    // not by a scan of the set (a fully associative cache of 2^18 ways would scan them on every access).
    static constexpr uint32_t kScanWays = 32;
    static constexpr uint32_t kNone = UINT32_MAX;
    // What the memory hook's first step reads, in one host cache line: the arrays' starts.
    uint32_t *tag_at = nullptr;
    uint64_t *stamp_at = nullptr;
    uint8_t *flags_at = nullptr;
    uint64_t uses = 0;
    uint32_t sets = 0, ways = 0;
    std::vector<uint32_t> tag;    // sets * ways: the line number held, or kInvalid
    std::vector<uint64_t> stamp;  // last use, for LRU: 64 bits never wrap
    std::vector<uint8_t> flags;
    std::vector<uint64_t> pending;  // with kPending: the words others wrote, which would make the miss true
    // Wide sets only: line -> way, the ways held in LRU order per set (next and prev; head most recent) and
    // the free ways of each set (chained through next).
    bool wide = false;
    std::unordered_map<uint32_t, uint32_t> where;
    std::vector<uint32_t> next, prev, head, tail, free_head;

    CacheArray() = default;
    // Moved, never copied: the starts above point into its own vectors.
    CacheArray(const CacheArray &) = delete;
    CacheArray &operator=(const CacheArray &) = delete;
    CacheArray(CacheArray &&) = default;
    CacheArray &operator=(CacheArray &&) = default;

    void Build(const CacheGeometry &g, uint32_t line_shift);
    int32_t Find(uint32_t line) const;    // its way, or -1
    uint32_t Victim(uint32_t line) const;  // a free way (the first one where sets are scanned), else the least recently used
    // Every change of a way's line and every use goes through these, which keep a wide set's map and lists.
    void Touch(size_t way) {
        stamp[way] = ++uses;
        if (wide) MoveToFront(static_cast<uint32_t>(way));
    }
    void Put(size_t way, uint32_t line);  // the way now holds line (its mark clear)
    void Drop(size_t way);                // the way holds nothing
    // The host memory an array of this geometry takes, wide or not.
    static uint64_t HostBytes(const CacheGeometry &g, uint32_t line_shift);

private:
    void Unlink(uint32_t way);
    void MoveToFront(uint32_t way);

public:
};

class MemorySystem final : public MemoryPort {
public:
    // Throws SimError for a configuration that cannot be built (the options check it first). Each processor
    // keeps counts for `phases` phases of its program.
    explicit MemorySystem(const MemoryConfig &config, size_t phases = 1);
    ~MemorySystem();
    void AddProcessor();  // for a new process; throws SimError beyond 64
    // The host memory the model may take: a machine whose caches for 64 processors would pass it is refused at
    // construction; a run whose directory and records of lost lines grow past it is exhausted (below).
    static constexpr uint64_t kMostHostBytes = uint64_t{2} << 30;
    // Whether an access found the bound reached: from then on the figures are void, and the caller ends the run
    // with Exhausted() as its cause.
    bool exhausted() const { return exhausted_; }
    std::string Exhausted() const;
    size_t processors() const { return l1_.size(); }

    // One load or store of `bytes` (0 counts as 1) at `address` by processor p at cycle `now` of its clock,
    // in phase `phase` of its program: one reference per line it touches. The counts of p's later accesses'
    // effects on others, and others' invalidations of p's copies, go to the phase of p's latest access; a
    // false sharing miss that later moves to true sharing moves in the phase it was counted in. Returns the
    // cycle at which the data is there (now, for an access that costs nothing). Never throws but for memory.
    uint64_t Access(int32_t p, size_t phase, uint64_t now, uint32_t address, uint32_t bytes, bool store) override;

    // Loads that a fast-forwarded loop repeats, in their order, each with the phase it counts in.
    struct RepeatedLoad {
        uint32_t address, bytes;
        size_t phase;
    };
    // Whether each is now the common hit of Access (in p's L1, within one line, changing nothing but the
    // line's age and the counts): then so is every repetition, no line being filled or lost meanwhile.
    bool Repeatable(int32_t p, const std::vector<RepeatedLoad> &loads) const;
    // `times` repetitions of them, counted exactly as that many rounds of Access calls in their order; each
    // load costs l1_cycles().
    void Repeat(int32_t p, const std::vector<RepeatedLoad> &loads, uint64_t times);
    uint64_t l1_cycles() const override { return l1_cycles_; }
    // Whether a load there would now be the common hit of Access (see Repeatable), without making it.
    bool CommonHit(int32_t p, uint32_t address, uint32_t bytes) const override {
        return CommonHitWay(p, address, bytes) >= 0;
    }

    const CacheCounts &counts(int32_t p, size_t phase) const { return counts_[static_cast<size_t>(p)][phase]; }
    size_t phases() const { return phases_; }
    // Every count back to zero (the reported stretch starts again): sharing misses counted false so far stay
    // false.
    void ClearCounts();
    // The counts of processor p alone back to zero, for a new process on it: its lines and their history
    // stay (a new program on a processor finds what the last one left in its caches).
    void ClearCounts(int32_t p);

    const MemoryConfig &config() const { return config_; }

    // Fair bandwidth sharing (sim/memory/bandwidth.h): where processor q's clock is, the earliest it may request again
    // (Bandwidth::kNever: not before another makes it runnable). The machine tells it at every switch.
    bool fair_bandwidth() const { return config_.fair_bandwidth && (!l3_bandwidth_.empty() || memory_bandwidth_); }
    void SetHorizon(int32_t q, uint64_t clock);

private:
    friend class MemorySystemTestAccess;
    // A private copy's state: M is kDirty | kExclusive, E kExclusive, S none. kTrack: the owner records the words
    // it stores (others have lost the line); kPending: a false sharing miss that an access may yet make true.
    static constexpr uint8_t kDirty = 1, kExclusive = 2, kTrack = 4, kPending = 8;
    static constexpr uint8_t kModified = kDirty | kExclusive;
    static constexpr uint32_t kPendingTag = CacheArray::kPendingTag, kMarkTags = CacheArray::kMarkTags;

    // The rest of Access, kept out of it so that the common hit needs few registers.
    [[gnu::noinline]] AccessCost AccessLines(int32_t p, size_t phase, uint64_t now, uint32_t address, uint32_t bytes,
                                             bool store);

    // One per line any processor has held: who holds it, who ever did, who lost it to a store, who holds it
    // dirty, who stored last; and whether the L3 ever held it.
    struct Entry {
        uint64_t holders = 0, ever = 0, stolen = 0;  // one bit per processor
        int8_t dirty = -1;   // the processor holding it dirty
        int8_t writer = -1;  // the processor that stored to it last
        uint32_t l3_ever = 0;  // a bit per die whose L3 ever held it
    };
    // The directory's leaves take 32 bytes a line, dies or not.
    static_assert(sizeof(Entry) == 32);
    // What a processor that lost a line to a store must know when it is back: the words others wrote since.
    struct Lost {
        uint64_t written = 0;
        // Once back, after a miss counted false sharing: the phase to move it to true sharing in (-1: none).
        int32_t pending = -1;
        bool pending_l2 = false;
    };

    // `words`: the bits of the words of `line` that [address, end] covers (see Words).
    void Line(int32_t p, size_t phase, uint64_t now, uint32_t line, uint32_t address, uint64_t end, bool store,
              CacheCounts &counts, AccessCost &cost);
    void Hit(int32_t p, uint64_t now, uint32_t line, int32_t l1_way, uint64_t words, bool store,
             CacheCounts &counts, AccessCost &cost);
    void Miss(int32_t p, size_t phase, uint64_t now, uint32_t line, uint64_t words, bool store, CacheCounts &counts,
              AccessCost &cost);
    // The bits of the words of `line` that the bytes [address, end] cover.
    uint64_t Words(uint32_t address, uint64_t end, uint32_t line) const {
        const uint64_t start = uint64_t{line} << line_shift_, mask = (uint64_t{1} << line_shift_) - 1;
        const uint64_t lo = (std::max<uint64_t>(address, start) & mask) >> word_shift_;
        const uint64_t hi = (std::min<uint64_t>(end, start + mask) & mask) >> word_shift_;
        const uint64_t upto = hi == 63 ? ~uint64_t{0} : (uint64_t{2} << hi) - 1;
        return upto & ~((uint64_t{1} << lo) - 1);
    }
    Entry &Lookup(uint32_t line);
    int32_t CommonHitWay(int32_t p, uint32_t address, uint32_t bytes) const;  // see Repeatable; -1: none
    void SetFlags(int32_t p, uint32_t line, uint8_t set, uint8_t clear);
    static void SetWay(CacheArray &c, size_t way, uint8_t flags);  // and the tag's mark
    void Own(int32_t p, uint32_t line, int32_t l1_way, Entry &e, uint64_t words);  // a store makes it modified
    void EndTenure(uint32_t line, Entry &e);
    void Invalidate(int32_t q, uint32_t line, Entry &e);
    void CheckPending(int32_t p, uint32_t line);
    void DropPending(int32_t p);  // p < 0: every processor's
    void Evict(int32_t p, uint64_t now, uint32_t line, uint8_t flags, CacheCounts &counts);
    void FillL3(int32_t p, uint32_t die, uint64_t now, uint32_t line, bool dirty);
    // A line over the L3's (die's) path, or the memory's without an L3: the cycles waited for its bandwidth.
    uint64_t Transport(int32_t p, uint32_t die, uint64_t now, CacheCounts &counts);
    // With line contention, the cycles a request for the line at `now` waits, then holding it `hold` cycles.
    uint64_t Contend(uint32_t line, uint64_t now, uint64_t hold, CacheCounts &counts);
    bool HeldAcross(uint32_t line, uint32_t die, const Entry &e) const;  // by another die than `die`
    void DropAcross(uint32_t line, uint32_t die, const Entry &e);        // from the other dies' L3s
    // The data of a line that p's private hierarchy misses, from wherever it is, at cycle at_time: adds to cost
    // what it takes, and leaves the others' copies as the protocol says.
    void Fetch(int32_t p, uint64_t at_time, uint32_t line, Entry &e, bool store, CacheCounts &counts,
               AccessCost &cost);

    // The prefetchers (memory_prefetch.cpp). Level 0 is the L1, 1 the L2.
    struct Candidate {
        uint32_t line;
        uint8_t level;
        uint64_t at;  // the cycle the trigger came
    };
    bool prefetching() const { return !prefetchers_[0].empty() || !prefetchers_[1].empty(); }
    // A trigger at `line` of the level's prefetcher, if it has one: its lines join the queue.
    void Trigger(int32_t p, size_t level, uint32_t line, uint64_t at);
    // A demand found a prefetched copy (its tag marked) at cycle `at`: counted useful, waited for if in flight.
    void FoundPrefetched(int32_t p, size_t level, CacheArray &c, size_t way, uint64_t at, CacheCounts &counts,
                         AccessCost &cost);
    // The same for a request that nobody waits for (an L1 prefetch the L2 serves): the cycles until it is there.
    uint64_t UsePrefetched(int32_t p, size_t level, CacheArray &c, size_t way, uint64_t at, CacheCounts &counts);
    // A marked copy leaves unused: counted useless in the phase of p's latest access.
    void LeftUnused(int32_t p, size_t level, uint32_t tag);
    void LeaveWay(int32_t p, size_t level, CacheArray &c, size_t way) {
        if (c.tag[way] != UINT32_MAX && (c.tag[way] & CacheArray::kPrefetchTag)) LeftUnused(p, level, c.tag[way]);
    }
    void IssuePrefetches(int32_t p, CacheCounts &counts);  // the queue's, in order
    void Prefetch(int32_t p, const Candidate &k, CacheCounts &counts);
    static uint64_t Key(uint32_t line, int32_t p) { return uint64_t{line} << 6 | static_cast<uint32_t>(p); }

    MemoryConfig config_;
    uint32_t line_shift_, word_shift_;
    uint64_t transfer_cycles_, l1_cycles_;
    uint32_t l1_sets_, l1_ways_;  // every L1's, as the hook's first step scans them (none for a wide L1)
    std::vector<CacheArray> l1_, l2_;
    std::vector<CacheArray> l3_;             // one per die (one without dies), or none
    std::vector<Bandwidth> l3_bandwidth_;    // one per L3, with a bound
    std::optional<Bandwidth> memory_bandwidth_;
    DieMap dies_;
    uint64_t cross_die_cycles_;
    std::optional<LineQueue> lines_;         // with line contention
    // Per level (L1, L2): each processor's prefetcher (none without one), and the cycle each marked copy's fill
    // completes, by line.
    std::vector<Prefetcher> prefetchers_[2];
    std::vector<std::unordered_map<uint32_t, uint64_t>> in_flight_[2];
    std::vector<Candidate> queue_;
    size_t phases_;
    std::vector<std::vector<CacheCounts>> counts_;  // per processor and phase
    std::vector<size_t> latest_;                    // per processor: the phase of its latest access
    std::unordered_map<uint64_t, Lost> lost_;
    // By line: the words stored during the current owner's tenure, kept only while some processor has lost
    // the line to a store (then the owner's copy is marked kTrack). Rare, so out of the directory's entries.
    std::unordered_map<uint32_t, uint64_t> recent_;
    // By line number, in leaves made when first touched: the guest's lines cluster (image, heap, stacks),
    // and a lookup is two loads where a hash map's was a hash, a bucket and a node.
    std::vector<std::unique_ptr<Entry[]>> directory_;
    // The host memory of the arrays (for every processor the model may have) and of the directory's leaves so
    // far; past kMostHostBytes with the records of lost lines, the model is exhausted and a leaf not made is
    // `spare_`, so that the access in flight still has an entry.
    uint64_t array_bytes_ = 0, leaf_bytes_ = 0;
    bool exhausted_ = false;
    Entry spare_;
    void CheckGrowth();
};

#endif
