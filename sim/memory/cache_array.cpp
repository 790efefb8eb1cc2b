// zavi-sim: one cache level's array of lines (see cache_array.h): its
// search, its victims, the wide sets' map and lists, and its own check.
#include "memory/cache_array.h"

// The geometry must give a power of two of sets, since Find and Victim mask a line with sets - 1.
// 32K in 64-byte lines (line_shift 6) and 8 ways is 512 lines in 64 sets, set s starting at index
// s * 8.
void CacheArray::Build(const CacheGeometry &g, uint32_t line_shift) {
    ways = static_cast<uint32_t>(g.ways);
    sets = static_cast<uint32_t>(g.size >> line_shift) / ways;
    const size_t n = size_t{sets} * ways;
    tag.assign(n, kInvalid);
    stamp.assign(n, 0);
    flags.assign(n, 0);
    pending.assign(n, 0);
    // Taken after the assigns, which may move the vectors' storage; whatever resizes one of these
    // three later has to take its start again.
    tag_at = tag.data();
    stamp_at = stamp.data();
    flags_at = flags.data();
    wide = ways > kScanWays;
    if (!wide) return;
    where.reserve(n);
    next.assign(n, kNone);
    prev.assign(n, kNone);
    head.assign(sets, kNone);
    tail.assign(sets, kNone);
    free_head.assign(sets, kNone);
    // Every way free, the first ones first (as a scan would find them).
    for (size_t way = n; way-- > 0;) {
        const size_t set = way / ways;
        next[way] = free_head[set];
        free_head[set] = static_cast<uint32_t>(way);
    }
}

uint64_t CacheArray::HostBytes(const CacheGeometry &g, uint32_t line_shift) {
    const uint64_t lines = g.size >> line_shift, sets = lines / g.ways;
    // These four sizes are tag, stamp, flags and pending, 21 bytes a line, so a per-line array
    // added to Build has to be added here too: 512 lines take 10752 bytes.
    uint64_t bytes = lines * (sizeof(uint32_t) + sizeof(uint64_t) + sizeof(uint8_t) + sizeof(uint64_t));
    // A map's node and bucket per line (about 40 bytes with the allocator's), two links, three words a set.
    if (g.ways > kScanWays) bytes += lines * (40 + 2 * sizeof(uint32_t)) + sets * 3 * sizeof(uint32_t);
    return bytes;
}

int32_t CacheArray::Find(uint32_t line) const {
    if (wide) {
        const auto it = where.find(line);
        return it == where.end() ? -1 : static_cast<int32_t>(it->second);
    }
    const uint32_t base = (line & (sets - 1)) * ways;
    const uint32_t *t = tag.data() + base;
    // An empty way's tag with the marks masked off reads 2^30 - 1, which is also a possible line
    // number, so without the second test a search for that line would stop at an empty way.
    for (uint32_t w = 0; w < ways; ++w)
        if ((t[w] & ~kMarkTags) == line && t[w] != kInvalid) return static_cast<int32_t>(base + w);
    return -1;
}

// Changes nothing: the way keeps its old line until the caller's Put or Drop. A scanned set with
// stamps 7, 3, 9, 3 gives the second way, since the strict comparison keeps the earlier of equals.
uint32_t CacheArray::Victim(uint32_t line) const {
    if (wide) {
        const uint32_t set = line & (sets - 1);
        return free_head[set] != kNone ? free_head[set] : tail[set];
    }
    const uint32_t base = (line & (sets - 1)) * ways;
    uint32_t victim = base;
    for (uint32_t w = 0; w < ways; ++w) {
        if (tag[base + w] == kInvalid) return base + w;
        if (stamp[base + w] < stamp[victim]) victim = base + w;
    }
    return victim;
}

// The way must be on its set's list: a free way has no prev, so unlinking one would overwrite the
// set's head. In a list 5, 9, 2, taking out 9 joins 5 and 2, and taking out 5 makes 9 the head.
void CacheArray::Unlink(uint32_t way) {
    const uint32_t set = way / ways;
    (prev[way] == kNone ? head[set] : next[prev[way]]) = next[way];
    (next[way] == kNone ? tail[set] : prev[next[way]]) = prev[way];
    // MoveToFront sets only next for the way it moves and relies on prev being kNone from here.
    next[way] = prev[way] = kNone;
}

void CacheArray::MoveToFront(uint32_t way) {
    const uint32_t set = way / ways;
    if (head[set] == way) return;
    Unlink(way);
    next[way] = head[set];
    if (head[set] != kNone) prev[head[set]] = way;
    head[set] = way;
    if (tail[set] == kNone) tail[set] = way;
}

// No other way may hold the line already, as the map keeps one way a line. The stamp is not set
// here: a free way goes to the list's head with its old age, and a way whose line is replaced
// keeps its place, so a Touch has to follow to make it the most recent.
void CacheArray::Put(size_t way, uint32_t line) {
    if (wide) {
        const auto w = static_cast<uint32_t>(way);
        const uint32_t set = w / ways;
        if (tag[way] == kInvalid) {
            // Off the free chain (Victim gives its first way), onto the list as the most recent.
            if (free_head[set] == w) {
                free_head[set] = next[w];
            } else {
                uint32_t at = free_head[set];
                while (next[at] != w) at = next[at];
                next[at] = next[w];
            }
            next[w] = head[set];
            prev[w] = kNone;
            if (head[set] != kNone) prev[head[set]] = w;
            head[set] = w;
            if (tail[set] == kNone) tail[set] = w;
        } else {
            where.erase(tag[way] & ~kMarkTags);
        }
        where[line] = w;
    }
    held += tag[way] == kInvalid;
    tag[way] = line;
}

void CacheArray::Drop(size_t way) {
    if (wide && tag[way] != kInvalid) {
        const auto w = static_cast<uint32_t>(way);
        where.erase(tag[way] & ~kMarkTags);
        // Unlink reads next as a list link, so it has to run before next is reused for the free
        // chain. The way goes on the chain's front and so is the set's next victim.
        Unlink(w);
        next[w] = free_head[w / ways];
        free_head[w / ways] = w;
    }
    held -= tag[way] != kInvalid;
    tag[way] = kInvalid;
}

std::string CacheArray::Fault() const {
    size_t holding = 0;
    for (uint32_t set = 0; set < sets; ++set)
        for (size_t way = size_t{set} * ways; way < size_t{set + 1} * ways; ++way) {
            if (stamp[way] > uses) return "way " + std::to_string(way) + " is younger than the array's uses";
            if (!Holds(way)) continue;
            ++holding;
            if ((LineAt(way) & (sets - 1)) != set)
                return "line " + std::to_string(LineAt(way)) + " is in set " + std::to_string(set);
            // A wide set's map gives one way a line (WideFault); a scanned set's other ways are searched.
            for (size_t other = way + 1; !wide && other < size_t{set + 1} * ways; ++other)
                if (Holds(other) && LineAt(other) == LineAt(way))
                    return "set " + std::to_string(set) + " holds line " + std::to_string(LineAt(way)) + " twice";
        }
    if (holding != held) return std::to_string(holding) + " ways hold lines, not " + std::to_string(held);
    return wide ? WideFault() : std::string();
}

// Each set's list runs from its most recent way to its least, the ways it links are the ones that hold lines
// (those the map gives), and its free chain the others.
std::string CacheArray::WideFault() const {
    size_t in_lists = 0;
    for (uint32_t set = 0; set < sets; ++set) {
        uint32_t listed = 0, last = kNone;
        for (uint32_t w = head[set]; w != kNone; last = w, w = next[w], ++listed) {
            // The count of ways ends the walk if the links form a loop, and the set test comes
            // before the tag is read, so a link past the arrays is not followed.
            if (listed == ways || w / ways != set || !Holds(w) || prev[w] != last)
                return "set " + std::to_string(set) + "'s list is broken at way " + std::to_string(w);
            if (last != kNone && stamp[w] > stamp[last])
                return "set " + std::to_string(set) + "'s list is out of LRU order at way " + std::to_string(w);
            const auto it = where.find(LineAt(w));
            if (it == where.end() || it->second != w)
                return "the map does not give way " + std::to_string(w) + " for its line";
        }
        if (tail[set] != last) return "set " + std::to_string(set) + "'s tail is not its list's last way";
        uint32_t free = 0;
        for (uint32_t w = free_head[set]; w != kNone; w = next[w], ++free)
            if (free == ways || w / ways != set || Holds(w))
                return "set " + std::to_string(set) + "'s free ways are broken at way " + std::to_string(w);
        // Listed ways hold a line and free ones do not, so no way is counted in both, and the sum
        // reaches ways only if none is missing.
        if (listed + free != ways) return "set " + std::to_string(set) + " has ways neither listed nor free";
        in_lists += listed;
    }
    if (in_lists != where.size() || in_lists != held) return "the map gives lines that no set lists";
    return {};
}
