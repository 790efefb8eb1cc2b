// zavi-sim: the prefetchers' detectors (see prefetcher.h).
#include "memory/prefetcher.h"

#include <algorithm>

// Picks the lines to fetch ahead of a trigger, all within the trigger's own page. Trigger works
// out next-line itself and hands streams to Stream, which keeps a page's latest trigger, direction
// and furthest issued line between calls, so its answers depend on the order of triggers.
// page_shift_ turns a line number into its page number: 64-byte lines give 12 - 6 = 6, and lines
// of 4 KiB or more give 0, each line its own page.
Prefetcher::Prefetcher(const PrefetchConfig &config, uint32_t line_shift)
    : config_(config),
      page_shift_(line_shift >= 12 ? 0 : 12 - line_shift),
      streams_(config.kind == PrefetchKind::kStream ? kStreams : 0) {}

void Prefetcher::Trigger(uint32_t line, std::vector<uint32_t> &out) {
    if (config_.kind == PrefetchKind::kStream) return Stream(line, out);
    if (config_.kind != PrefetchKind::kNextLine) return;
    const uint32_t page = line >> page_shift_;
    for (uint64_t k = 1; k <= config_.degree; ++k) {
        const uint64_t next = uint64_t{line} + k;
        if (next >> page_shift_ != page) break;
        out.push_back(static_cast<uint32_t>(next));
    }
}

void Prefetcher::Stream(uint32_t line, std::vector<uint32_t> &out) {
    const uint32_t page = line >> page_shift_;
    auto s = std::find_if(streams_.begin(), streams_.end(), [page](const struct Stream &x) { return x.page == page; });
    if (s == streams_.end()) {
        // A new page: the least recently used entry (a free one first) follows it.
        s = std::min_element(streams_.begin(), streams_.end(),
                             [](const struct Stream &a, const struct Stream &b) { return a.used < b.used; });
        *s = {page, line, line, 0, 0, ++uses_};
        return;
    }
    s->used = ++uses_;
    const int64_t step = int64_t{line} - int64_t{s->last};
    if (step == 0) return;
    if (step > kMostStep || step < -kMostStep) {  // a jump: the page's stream starts again here
        *s = {page, line, line, 0, 0, s->used};
        return;
    }
    const int32_t direction = step > 0 ? 1 : -1;
    if (direction == s->direction) {
        ++s->steps;
    } else {
        s->direction = direction;
        s->steps = 1;
        s->front = line;
    }
    s->last = line;
    if (s->steps < kLeastTrain) return;
    // From past the furthest line issued (or the trigger), up to `distance` ahead, `degree` at most.
    const int64_t from = direction > 0 ? std::max<int64_t>(s->front, line) : std::min<int64_t>(s->front, line);
    // With distance 4 and degree 2, triggers 10, 11 and 12 confirm a stream at 12: the limit is
    // 16, and 13 and 14 are issued. Trigger 13 then goes on from front 14 with 15 and 16.
    const int64_t limit = int64_t{line} + direction * static_cast<int64_t>(config_.distance);
    uint64_t issued = 0;
    for (int64_t next = from + direction; issued < config_.degree; next += direction) {
        if (direction > 0 ? next > limit : next < limit) break;
        if (next < 0 || static_cast<uint64_t>(next) >> page_shift_ != page) break;
        out.push_back(static_cast<uint32_t>(next));
        s->front = static_cast<uint32_t>(next);
        ++issued;
    }
}
