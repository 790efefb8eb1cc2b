// zavi-sim: the windows of a bounded resource (see bandwidth.h).
#include "memory/bandwidth.h"

#include <algorithm>

Bandwidth::Bandwidth(uint64_t lines, bool fair) : lines_(std::max<uint64_t>(lines, 1)), fair_(fair), slots_(kWindows) {
    if (!fair_) return;
    by_.assign(kWindows * kMostProcessors, 0);
    horizon_.assign(kMostProcessors, kNever);
    last_.assign(kMostProcessors, kNever);
    rivals_.reserve(kMostProcessors);
}

void Bandwidth::SetHorizon(int32_t q, uint64_t clock) {
    if (fair_ && q >= 0 && q < kMostProcessors) horizon_[static_cast<size_t>(q)] = clock;
}

void Bandwidth::NewRequester(int32_t q) {
    if (fair_ && q >= 0 && q < kMostProcessors) last_[static_cast<size_t>(q)] = kNever;
}

bool Bandwidth::MayTake(const Slot &s, size_t slot, int32_t p, const std::vector<Rival> &rivals, size_t left) const {
    if (left == 0) return true;
    const uint32_t *by = &by_[slot * kMostProcessors];
    // The room those still to come and p share: what is left, and what they took already.
    uint64_t theirs = by[p];
    for (size_t k = 0; k < left; ++k) theirs += by[rivals[k].q];
    const uint64_t room = lines_ - (s.used - theirs), share = (room + left) / (left + 1);
    return by[p] < share;
}

uint64_t Bandwidth::Request(uint64_t now, int32_t p) {
    const uint64_t first = now / kWindow;
    const bool fair = fair_ && p >= 0 && p < kMostProcessors;
    size_t left = 0;
    if (fair) {
        // The others that have been requesting lately, by their clocks: a window's rivals are those behind its
        // end (they may still request in it), more as the windows go on.
        rivals_.clear();
        for (int32_t q = 0; q < kMostProcessors; ++q) {
            const uint64_t h = horizon_[static_cast<size_t>(q)], last = last_[static_cast<size_t>(q)];
            // One that has not requested since it was given its processor is taken to be about to.
            if (q == p || h == kNever || (last != kNever && last + kActiveWindows < h / kWindow)) continue;
            rivals_.push_back({h, q});
        }
        std::sort(rivals_.begin(), rivals_.end(), [](const Rival &a, const Rival &b) {
            return a.horizon != b.horizon ? a.horizon < b.horizon : a.q < b.q;
        });
        last_[static_cast<size_t>(p)] = first;
    }
    for (uint64_t w = first; w < first + kWindows; ++w) {
        const size_t slot = w % kWindows;
        Slot &s = slots_[slot];
        if (s.window != w) {
            // A window older than the horizon behind a later one: long past, its room is no one's concern.
            if (s.window != UINT64_MAX && s.window > w) return 0;
            s.window = w;
            s.used = 0;
            if (fair_) std::fill_n(by_.begin() + static_cast<ptrdiff_t>(slot * kMostProcessors), kMostProcessors, 0u);
        }
        // Rivals are sorted earliest first: those behind this window's end are the first `left`.
        while (fair && left < rivals_.size() && rivals_[left].horizon < (w + 1) * kWindow) ++left;
        if (s.used < lines_ && (!fair || MayTake(s, slot, p, rivals_, left))) {
            ++s.used;
            if (fair) ++by_[slot * kMostProcessors + static_cast<size_t>(p)];
            return w == first ? 0 : w * kWindow - now;
        }
    }
    return kWindows * kWindow;  // a full horizon: the longest wait this model gives
}
