// zavi-sim: the processors' dies, with the processors past the map dealt
// over it again.
#include "memory/die_map.h"

#include <algorithm>

DieMap::DieMap(const std::vector<std::vector<uint32_t>> &dies) : masks_(dies.size(), 0) {
    size_t named = 0;
    for (size_t d = 0; d < dies.size(); ++d)
        for (const uint32_t p : dies[d]) {
            die_[p] = static_cast<uint32_t>(d);
            named = std::max<size_t>(named, size_t{p} + 1);
        }
    for (size_t p = 0; p < die_.size(); ++p) {
        die_[p] = die_[p % named];
        masks_[die_[p]] |= uint64_t{1} << p;
    }
}
