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
// Prefetchers (prefetcher.h, memory_prefetch.cpp): a prefetch is a request
// as a demand is, flagged as one: it enters at its prefetcher's level, goes
// the demand's way through the levels and the protocol (as a load), and
// counts only in the prefetches' own figures; nobody waits for it. A
// private level's copy a prefetch brought is marked in its tag until a
// demand finds it, so that no common hit does.
//
// The checks (memory_invariants.cpp): CheckInvariants says what breaks the
// model's own rules (inclusion, the directory's holders and owner against
// the copies, the marks against the flags, what is tracked); a build with
// SIM_CHECK_INVARIANTS defined checks after every access and aborts on a
// breach.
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
#include "memory/cache_array.h"
#include "memory/cache_counts.h"
#include "memory/die_map.h"
#include "memory/line_queue.h"
#include "memory/memory_config.h"
#include "memory/most_processors.h"
#include "memory/prefetcher.h"

class MemorySystem : public MemoryPort {
public:
    // The most processors the model tells apart (memory/most_processors.h).
    static constexpr int32_t kMostProcessors = ::kMostProcessors;

    // Throws SimError for a configuration that cannot be built (the options check it first), or whose caches
    // would pass the bound below. Each processor keeps counts for `phases` phases of its program. `host_room`:
    // the host memory the process can still have for the model (support/host_memory.h), if less than the bound.
    explicit MemorySystem(const MemoryConfig &config, size_t phases = 1, uint64_t host_room = UINT64_MAX);
    ~MemorySystem();
    void AddProcessor();  // for a new process; throws SimError beyond kMostProcessors, or past the host's room
    // The host memory the model may take: a machine whose caches for kMostProcessors processors would pass it is
    // refused at construction, before any is built; a run whose directory and records of lost lines grow past
    // it is exhausted (below). The same holds of the room given at construction, counting the caches made.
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
        return CommonHitWay(p, address, bytes, false) >= 0;
    }
    uint32_t L1Set(uint32_t address) const override { return (address >> line_shift_) & (l1_sets_ - 1); }
    uint32_t l1_sets() const override { return l1_sets_; }
    bool HoldsForStore(int32_t p, uint32_t address, uint32_t bytes) const override {
        return CommonHitWay(p, address, bytes, true) >= 0;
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

    // What breaks the model's rules between accesses (empty: nothing): an L1 line its L2 lacks, or with other
    // flags; a directory entry whose holders are not the processors that hold copies, or whose dirty owner
    // holds no modified copy; a tag whose marks are not its flags'; a tracked line (kTrack, recent_) that no
    // processor has lost, a pending miss with no record, a prefetch in flight with no marked copy; an array
    // holding a line twice or in another set, or a wide set's map and lists that are not its lines. It costs
    // the lines held and touched, not the caches' size. Past the host memory's bound (exhausted) the directory
    // is incomplete and nothing is checked.
    std::string CheckInvariants() const;

private:
    friend class MemorySystemTestAccess;
    // A private copy's flags: its coherence state (MESI) in the two low bits, where I is a way that holds no
    // line (its tag CacheArray::kInvalid), and the marks of the sharing misses' tracking. kTrack: the owner
    // records the words it stores (others have lost the line); kPending: a false sharing miss that an access
    // may yet make true. An L3's way has kDirty alone, or nothing.
    enum State : uint8_t { kShared = 0, kExclusive = 2, kModified = 3 };
    static constexpr uint8_t kDirty = 1, kStateBits = 3, kTrack = 4, kPending = 8;
    static State StateOf(uint8_t flags) { return static_cast<State>(flags & kStateBits); }
    static constexpr uint32_t kPendingTag = CacheArray::kPendingTag, kMarkTags = CacheArray::kMarkTags;
    static uint64_t Bit(int32_t p) { return uint64_t{1} << p; }

    // The rest of Access, kept out of it so that the common hit needs few registers.
    [[gnu::noinline]] AccessCost AccessLines(int32_t p, size_t phase, uint64_t now, uint32_t address, uint32_t bytes,
                                             bool store);
    uint64_t Serve(int32_t p, size_t phase, uint64_t now, uint32_t address, uint32_t bytes, bool store);
    void CheckOrAbort() const;  // with SIM_CHECK_INVARIANTS, after each access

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
    static_assert(kMostProcessors <= INT8_MAX + 1, "a processor's number in an int8_t");
    // What a processor that lost a line to a store must know when it is back: the words others wrote since.
    struct Lost {
        uint64_t written = 0;
        // Once back, after a miss counted false sharing: the phase to move it to true sharing in (-1: none).
        int32_t pending = -1;
        bool pending_l2 = false;
    };

    // One line's request by processor p: a demand's load or store of `words` (the bits of the words of the line
    // it touches, see Words), or a prefetch, a load that nobody waits for, of its prefetcher's level.
    struct Request {
        int32_t p;
        uint32_t line;
        uint64_t words;
        size_t phase;  // a demand's
        bool store;
        bool prefetch;
        uint8_t level;  // where it starts: 0, the L1 (a demand, the L1's prefetches), 1, the L2 (the L2's)
    };
    // Where a fill's data came from, and what it took: the cycles waited for the line (line contention), for
    // the L3's (or, without one, the memory's) bandwidth and, behind the L3, for the memory's; the service's.
    struct Supply {
        enum class From : uint8_t { kOwner, kL3, kDie, kAcross, kMemory } from = From::kMemory;
        bool across = false;   // from another die
        bool l3_cold = false;  // an L3 miss on a line that the L3 never held
        bool shared = false;   // a load that made another's exclusive copy shared
        int32_t l3_way = -1;   // where the L3 holds it
        uint64_t queued = 0, wait = 0, memory_wait = 0, cycles = 0;
        uint64_t total() const { return queued + wait + memory_wait + cycles; }
    };

    // The request at cycle `now` (plus the cost so far): counts what a demand counts, adds to cost what it
    // takes, and leaves the line where the protocol says.
    void Line(const Request &r, uint64_t now, CacheCounts &counts, AccessCost &cost);
    // What a demand's access to a copy in p's L1 changes beyond its age: a pending sharing miss settled by a
    // written word; a store's ownership (an upgrade where others share the line).
    void Update(const Request &r, uint64_t now, int32_t l1_way, CacheCounts &counts, AccessCost &cost);
    // The L2 serves a request that p's L1 misses, at its way w2.
    void FromL2(const Request &r, uint64_t now, size_t w2, CacheCounts &counts, AccessCost &cost);
    // A miss of p's whole private hierarchy: its kind, its data from wherever it is, its place in both levels.
    void FromBeyond(const Request &r, uint64_t now, Entry &e, CacheCounts &counts, AccessCost &cost);
    // A demand's miss kind, counted at both levels where there are two, and the words others wrote that would
    // make a false sharing miss true (0: none pending); a prefetch's line is back, with no miss pending.
    uint64_t Classify(const Request &r, Entry &e, CacheCounts &counts);
    // The bits of the words of `line` that the bytes [address, end] cover.
    uint64_t Words(uint32_t address, uint64_t end, uint32_t line) const {
        const uint64_t start = uint64_t{line} << line_shift_, mask = (uint64_t{1} << line_shift_) - 1;
        const uint64_t lo = (std::max<uint64_t>(address, start) & mask) >> word_shift_;
        const uint64_t hi = (std::min<uint64_t>(end, start + mask) & mask) >> word_shift_;
        const uint64_t upto = hi == 63 ? ~uint64_t{0} : (uint64_t{2} << hi) - 1;
        return upto & ~((uint64_t{1} << lo) - 1);
    }
    static constexpr uint32_t kLeafBits = 12;  // a directory leaf's lines, as a shift
    Entry &Lookup(uint32_t line);
    const Entry *Find(uint32_t line) const;  // nullptr: its leaf was never made
    // The way of p's L1 where an access at `address` is the common hit (see Repeatable; a store's copy is
    // modified with nothing tracked), or -1: the first step of every access, and of the fast-forward's questions.
    [[gnu::always_inline]] int32_t CommonHitWay(int32_t p, uint32_t address, uint32_t bytes, bool store) const {
        const uint32_t line = address >> line_shift_;
        const uint64_t end = uint64_t{address} + bytes - 1;
        if (bytes == 0 || (end >> line_shift_) != line) return -1;
        const CacheArray &c = l1_[static_cast<size_t>(p)];
        const uint32_t base = (line & (l1_sets_ - 1)) * l1_ways_;
        const uint32_t *tag = c.tag_at + base;
        uint32_t w = 0;
        while (w < l1_ways_ && (tag[w] & ~kPendingTag) != line) ++w;
        if (w == l1_ways_) return -1;
        if (store) return c.flags_at[base + w] == kModified ? static_cast<int32_t>(base + w) : -1;
        // A copy whose sharing miss is pending (its tag says so): a load stays here unless it reads a word
        // another wrote. A spinning process reads its flag in such a line again and again.
        if ((tag[w] & kPendingTag) && (c.pending[base + w] & Words(address, end, line))) return -1;
        return static_cast<int32_t>(base + w);
    }
    // The private level's array of p (0: the L1, 1: the L2); the top of p's hierarchy, which the directory sees.
    CacheArray &Private(int32_t p, size_t level) { return (level ? l2_ : l1_)[static_cast<size_t>(p)]; }
    const CacheArray &Top(int32_t p) const { return (l2_.empty() ? l1_ : l2_)[static_cast<size_t>(p)]; }
    // The line into p's private level, at the victim's way, which leaves the hierarchy if this is its top
    // level (an L1's victim stays in its L2): the one placement of a line.
    uint32_t Place(int32_t p, size_t level, uint32_t line, uint8_t flags, uint64_t pending, uint64_t now,
                   CacheCounts &counts);
    // The flags of p's copies of the line (both levels), changed: the top level's before.
    uint8_t SetFlags(int32_t p, uint32_t line, uint8_t set, uint8_t clear);
    static void SetWay(CacheArray &c, size_t way, uint8_t flags);  // and the tag's mark
    void Own(int32_t p, uint32_t line, int32_t l1_way, Entry &e, uint64_t words);  // a store makes it modified
    void EndTenure(uint32_t line, Entry &e);
    // q's copies go (another's store), counted received by q and sent in `counts`; every other holder's.
    void Invalidate(int32_t q, uint32_t line, Entry &e, CacheCounts &counts);
    void InvalidateOthers(int32_t p, uint32_t line, Entry &e, CacheCounts &counts);
    void CheckPending(int32_t p, uint32_t line);
    void DropPending(int32_t p);  // p < 0: every processor's
    void Evict(int32_t p, uint64_t now, uint32_t line, uint8_t flags, CacheCounts &counts);
    void FillL3(int32_t p, uint32_t die, uint64_t now, uint32_t line, bool dirty);
    // A line over the L3's (die's) path, or the memory's without an L3: the cycles waited for its bandwidth.
    uint64_t Transport(int32_t p, uint32_t die, uint64_t now);
    // With line contention, the cycles a request for the line at `now` waits, then holding it `hold` cycles.
    uint64_t Contend(uint32_t line, uint64_t now, uint64_t hold);
    bool HeldAcross(uint32_t line, uint32_t die, const Entry &e) const;  // by another die than `die`
    void DropAcross(uint32_t line, uint32_t die, const Entry &e);        // from the other dies' L3s
    // Who serves a line that p's private hierarchy misses, and what its service alone takes.
    Supply Source(int32_t p, uint32_t line, const Entry &e) const;
    // The data of that line from wherever it is, at cycle `at`, and the others' copies left as the protocol
    // says (invalidations counted sent in `counts`).
    Supply Fetch(int32_t p, uint64_t at, uint32_t line, Entry &e, bool store, CacheCounts &counts);
    void CountSupply(const Supply &s, CacheCounts &counts) const;  // in a demand's figures

    // The prefetchers (memory_prefetch.cpp). Level 0 is the L1, 1 the L2.
    struct Candidate {
        uint32_t line;
        uint8_t level;
        uint64_t at;  // the cycle the trigger came
    };
    // A trigger at `line` of the level's prefetcher, if it has one: its lines join the queue.
    void Trigger(int32_t p, size_t level, uint32_t line, uint64_t at);
    static PrefetchCounts &Prefetches(size_t level, CacheCounts &counts) {
        return level ? counts.l2_prefetch : counts.l1_prefetch;
    }
    // A request found a prefetched copy (its tag marked) at cycle `at`: counted useful, waited for if in flight (a
    // demand counts the wait), and a trigger of the level's prefetcher.
    void FoundPrefetched(const Request &r, size_t level, CacheArray &c, size_t way, uint64_t at, CacheCounts &counts,
                         AccessCost &cost);
    // A prefetch's copy, marked until a demand finds it, is there at cycle `ready`.
    void Mark(int32_t p, size_t level, CacheArray &c, size_t way, uint64_t ready);
    // A marked copy leaves unused: counted useless in the phase of p's latest access.
    void LeftUnused(int32_t p, size_t level, uint32_t tag);
    void LeaveWay(int32_t p, size_t level, CacheArray &c, size_t way) {
        if (c.Holds(way) && (c.tag[way] & CacheArray::kPrefetchTag)) LeftUnused(p, level, c.tag[way]);
    }
    void IssuePrefetches(int32_t p, CacheCounts &counts);  // the queue's, in order, each a request
    static uint64_t Key(uint32_t line, int32_t p) { return uint64_t{line} << kProcessorBits | static_cast<uint32_t>(p); }

    // The checks (memory_invariants.cpp): of p's copy at one way of a private level; of a directory entry.
    // The copies of each array found from the directory's entries, and the marked ones (prefetches in flight).
    struct Found {
        std::vector<uint32_t> l1, l2, l3, marked_l1, marked_l2;
    };
    std::string CopyFault(int32_t p, size_t level, size_t way, const Entry &e, Found &found) const;
    std::string EntryFault(uint32_t line, const Entry &e, Found &found) const;
    std::string FoundFault(const Found &found) const;
    std::string StrayFault(size_t level, size_t i) const;  // of the array found to hold lines not found
    std::string RecordsFault() const;  // of lost_ and recent_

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
    std::vector<uint32_t> triggered_;  // a trigger's lines, before they join the queue
    size_t phases_;
    std::vector<std::vector<CacheCounts>> counts_;  // per processor and phase
    std::vector<size_t> latest_;                    // per processor: the phase of its latest access
    std::unordered_map<uint64_t, Lost> lost_;
    // By line: the words stored during the current owner's tenure, kept only while some processor has lost
    // the line to a store (then the owner's copy is marked kTrack). Rare, so out of the directory's entries.
    std::unordered_map<uint32_t, uint64_t> recent_;
    // By line number, in leaves of 2^kLeafBits lines made when first touched: the guest's lines cluster (image, heap, stacks),
    // and a lookup is two loads where a hash map's was a hash, a bucket and a node.
    // A leaf also marks the entries it has given out: the others are as made, and the checks skip them.
    struct Leaf {
        Entry entries[1u << kLeafBits];
        uint64_t looked_up[(1u << kLeafBits) / 64] = {};
    };
    std::vector<std::unique_ptr<Leaf>> directory_;
    std::vector<uint32_t> leaves_;  // the leaves made, in that order
    // The host memory of the arrays (for every processor the model may have) and of the directory's leaves so
    // far; past kMostHostBytes with the records of lost lines (or past the host's room), the model is exhausted and a leaf not made is
    // `spare_`, so that the access in flight still has an entry.
    // The host's room: what the process can still have for the model. Against it count what is made (each
    // die's L3, the directory, the processors' caches as they come) and what grows.
    uint64_t host_room_;
    uint64_t processor_bytes_ = 0, built_bytes_ = 0;
    uint64_t array_bytes_ = 0, leaf_bytes_ = 0;
    bool exhausted_ = false, room_exhausted_ = false;
    std::string PastTheRoom(uint64_t bytes) const;
    Entry spare_;
    void CheckGrowth();
};

#endif
