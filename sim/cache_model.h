// zavi-sim: the data caches of the simulated processors (--cache SIZE:LINE:WAYS), one per processor:
// write-allocate, write-back, LRU within a set, kept coherent by invalidation. A store removes the line
// from every other cache; a miss on a line that another processor holds dirty takes it from there (a
// transfer) and leaves that copy clean. Each miss has one kind: cold (this processor never held the line),
// coherence (it held the line and lost it to another processor's store) or capacity/conflict (it lost the
// line to a replacement of its own); besides its kind, a miss on a line that another processor stored last
// counts as remote (the data the schedule moves between processors), whether the line comes dirty from a
// cache or clean from memory. A dirty line's eviction counts as a writeback.
//
// The model counts and says what an access cost; the caller owns the clocks and adds that cost itself.
#ifndef SIM_CACHE_MODEL_H
#define SIM_CACHE_MODEL_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "memory_config.h"


struct CacheCounts {
    uint64_t references = 0, misses = 0;  // each miss is one of the next three
    uint64_t cold = 0, coherence = 0, capacity = 0;
    uint64_t transfers = 0, writebacks = 0;
    uint64_t remote = 0;  // misses, of any kind, on a line that another processor stored last

    void Add(const CacheCounts &c) {
        references += c.references;
        misses += c.misses;
        cold += c.cold;
        coherence += c.coherence;
        capacity += c.capacity;
        transfers += c.transfers;
        writebacks += c.writebacks;
        remote += c.remote;
    }
};

struct AccessCost {
    uint32_t misses = 0;
    uint64_t cycles = 0;  // misses * the cycles of a miss
};

class CacheModel {
public:
    // Throws SimError for a geometry that Parse would refuse.
    CacheModel(const CacheGeometry &geometry, uint64_t miss_cycles);
    void AddProcessor();  // for a new process; throws SimError beyond 64
    size_t processors() const { return caches_.size(); }

    // One load or store of `bytes` (0 counts as 1) at `address` by processor p, one of those added: one
    // reference per line it touches, counted into `counts` (the caller's, per process and phase). Never
    // throws but for memory; the caller adds the cost's cycles to p's clock.
    AccessCost Access(int32_t p, uint32_t address, uint32_t bytes, bool store, CacheCounts &counts);

    const CacheGeometry &geometry() const { return geometry_; }
    uint64_t miss_cycles() const { return miss_cycles_; }

private:
    friend class CacheModelTestAccess;  // the tests start the LRU counters near 2^32

    struct Cache {
        std::vector<uint32_t> tag;    // sets * ways: the line number held, or kInvalid
        std::vector<uint64_t> stamp;  // last use, for LRU: 64 bits never wrap
        std::vector<uint8_t> flags;
        uint64_t uses = 0;
    };
    // One per line that any cache has held: who holds it, who ever did, who lost it to a store and who holds
    // it dirty, so that a miss looks up one entry and a store to a line held by no other cache (marked
    // exclusive in its own) looks up none.
    struct Entry {
        uint64_t holders = 0, ever = 0, stolen = 0;  // one bit per processor
        int32_t dirty = -1;                          // the processor holding it dirty
        int32_t writer = -1;                         // the processor that stored to it last
    };

    bool Line(int32_t p, uint32_t line, bool store, CacheCounts &counts);  // true on a miss
    void Miss(int32_t p, uint32_t line, bool store, CacheCounts &counts);
    int32_t Find(int32_t p, uint32_t line) const;                          // its way, or -1
    Entry &Lookup(uint32_t line);
    void InvalidateOthers(int32_t p, uint32_t line, Entry &e);

    CacheGeometry geometry_;
    uint64_t miss_cycles_;
    uint32_t line_shift_, sets_, ways_;
    std::vector<Cache> caches_;
    // By line number, in leaves made when first touched: the guest's lines cluster (image, heap, stacks),
    // and a lookup is two loads where a hash map's was a hash, a bucket and a node.
    std::vector<std::unique_ptr<Entry[]>> directory_;
};

#endif
