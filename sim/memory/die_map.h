// zavi-sim: which die each processor of the memory model is on, as the L3's
// die map names them (processors 0 to N - 1, each on one die). A processor
// past the map (a run of more processes than the machine has processors)
// is on the die of its number modulo N, as if the processes were dealt out
// over the processors again: process 15 of a 15-processor machine shares
// processor 0's die.
#ifndef SIM_DIE_MAP_H
#define SIM_DIE_MAP_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "memory/most_processors.h"

class DieMap {
public:
    DieMap() = default;                          // one die of every processor
    // A map that DieMapFault accepts (the caller checks it).
    explicit DieMap(const std::vector<std::vector<uint32_t>> &dies);

    size_t dies() const { return masks_.size(); }
    uint32_t die(int32_t p) const { return die_[static_cast<size_t>(p)]; }
    // The processors on die d, a bit each.
    uint64_t mask(uint32_t d) const { return masks_[d]; }

private:
    std::vector<uint32_t> die_ = std::vector<uint32_t>(kMostProcessors, 0);
    std::vector<uint64_t> masks_ = {~uint64_t{0}};
};

#endif
