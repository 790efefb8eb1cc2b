// zavi-sim: the memory system's counts summed (see cache_counts.h).
#include "memory/cache_counts.h"

#include <string.h>

#include <type_traits>

namespace {

// Every count is a uint64_t, and a struct of counts holds nothing else (the sizes below are their fields'):
// adding two is adding them word by word.
template <class Counts>
void AddWords(Counts &to, const Counts &from) {
    static_assert(std::is_trivially_copyable_v<Counts> && sizeof(Counts) % sizeof(uint64_t) == 0);
    constexpr size_t kWords = sizeof(Counts) / sizeof(uint64_t);
    uint64_t sum[kWords], more[kWords];
    memcpy(sum, &to, sizeof sum);
    memcpy(more, &from, sizeof more);
    for (size_t i = 0; i < kWords; ++i) sum[i] += more[i];
    memcpy(&to, sum, sizeof sum);
}

static_assert(sizeof(LevelCounts) == 6 * sizeof(uint64_t));
static_assert(sizeof(PrefetchCounts) == 5 * sizeof(uint64_t));
static_assert(sizeof(CacheCounts) == 26 * sizeof(uint64_t) + 2 * sizeof(LevelCounts) + 2 * sizeof(PrefetchCounts));

}  // namespace

void LevelCounts::Add(const LevelCounts &c) { AddWords(*this, c); }
void PrefetchCounts::Add(const PrefetchCounts &c) { AddWords(*this, c); }
void CacheCounts::Add(const CacheCounts &c) { AddWords(*this, c); }
