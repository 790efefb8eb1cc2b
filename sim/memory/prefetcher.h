// zavi-sim: the private levels' prefetchers, as detectors alone: each is
// told the lines that reach its level as triggers (a demand miss there, or
// a first demand for a line a prefetch brought) and answers the lines to
// fetch ahead. The memory system issues them as requests of their own kind
// (sim/memory/memory_prefetch.cpp).
//
// - next-line: after a trigger at line L, lines L + 1 ... L + degree.
// - stream: a table of the streams of the last pages triggered in (LRU);
//   three triggers in a page, each one or two lines on from the last in the
//   same direction, confirm an ascending or descending stream, which from
//   then on runs up to `distance` lines ahead of the latest trigger, issuing
//   at most `degree` lines a trigger.
// Neither crosses its 4 KiB page: the next page's addresses are not known
// to follow (they are in a real machine's physical memory).
#ifndef SIM_PREFETCHER_H
#define SIM_PREFETCHER_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "memory/memory_config.h"

class Prefetcher {
public:
    static constexpr uint32_t kPageBytes = 4096;
    static constexpr size_t kStreams = 16;     // pages followed at once
    static constexpr uint32_t kLeastTrain = 2;  // steps in one direction that confirm a stream
    static constexpr int64_t kMostStep = 2;     // lines between triggers of one stream

    Prefetcher(const PrefetchConfig &config, uint32_t line_shift);
    // A trigger at `line`: appends the lines to prefetch, nearest first.
    void Trigger(uint32_t line, std::vector<uint32_t> &out);

private:
    struct Stream {
        uint32_t page = UINT32_MAX;  // none
        uint32_t last = 0, front = 0;  // the latest trigger; the furthest line issued
        int32_t direction = 0;        // +1, -1, or 0 while not trained
        uint32_t steps = 0;
        uint64_t used = 0;            // for LRU
    };
    void Stream(uint32_t line, std::vector<uint32_t> &out);

    PrefetchConfig config_;
    uint32_t page_shift_;  // lines per page, as a shift
    std::vector<struct Stream> streams_;
    uint64_t uses_ = 0;
};

#endif
