// zavi-sim: the requests for one line, served one after another (see
// line_queue.h).
#include "memory/line_queue.h"

#include <algorithm>

uint64_t LineQueue::Request(uint32_t line, uint64_t now, uint64_t cycles) {
    latest_ = std::max(latest_, now);
    if ((++requests_ & 0xffff) == 0) Sweep();
    const auto it = busy_.find(line);
    if (it == busy_.end()) {
        if (cycles) busy_[line].push_back({now, now + cycles});
        return 0;
    }
    std::vector<Stretch> &held = it->second;
    // What ended past the horizon behind this request is no one's concern.
    size_t old = 0;
    while (old < held.size() && held[old].end + kHorizon <= now) ++old;
    held.erase(held.begin(), held.begin() + static_cast<ptrdiff_t>(old));
    // The first gap from `now` on that is long enough (of one cycle at least: a request of none must not
    // start inside a stretch).
    uint64_t at = now;
    size_t i = 0;
    for (; i < held.size(); ++i) {
        if (held[i].end <= at) continue;
        if (held[i].start >= at + std::max<uint64_t>(cycles, 1)) break;
        at = held[i].end;
    }
    if (cycles) {
        const uint64_t end = at + cycles;
        const bool after = i > 0 && held[i - 1].end == at, before = i < held.size() && held[i].start == end;
        if (after && before) {
            held[i - 1].end = held[i].end;
            held.erase(held.begin() + static_cast<ptrdiff_t>(i));
        } else if (after) {
            held[i - 1].end = end;
        } else if (before) {
            held[i].start = at;
        } else {
            held.insert(held.begin() + static_cast<ptrdiff_t>(i), Stretch{at, end});
        }
    }
    if (held.empty()) busy_.erase(it);
    return at - now;
}

// The lines whose every stretch is past the horizon behind the latest request: each request drops its own
// line's old stretches, this the lines no one asks for any more.
void LineQueue::Sweep() {
    for (auto it = busy_.begin(); it != busy_.end();) {
        if (it->second.empty() || it->second.back().end + kHorizon <= latest_) it = busy_.erase(it);
        else ++it;
    }
}
