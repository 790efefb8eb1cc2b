// zavi-sim: the memory system's description: a cache level's geometry read
// from SIZE:LINE:WAYS[:CYCLES] and checked field by field, the L3's die map,
// and the checks of the levels together.
#include "memory/memory_config.h"

#include <ctype.h>

#include <algorithm>
#include <utility>

#include "support/error.h"

namespace {

// With the shortest line of 4 bytes this is at most 2^28 lines, so a CacheArray's way numbers fit
// the int32_t that its Find returns.
constexpr uint64_t kMostSize = uint64_t{1} << 30;
// The lines of the largest cache of the shortest lines: more ways never make whole sets, and with this bound
// LINE * WAYS (at most 2^40) cannot overflow.
constexpr uint64_t kMostWays = kMostSize / 4;

// Taking the lowest set bit off a power of two leaves zero: 64 & 63 is 0, but 96 & 95 is 64. Zero
// itself would pass that test and is ruled out first.
bool PowerOfTwo(uint64_t x) { return x && !(x & (x - 1)); }

std::string Upper(std::string text) {
    for (char &c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// A decimal number with K, M or G; its lower-case name where it is malformed, its upper-case one where it is out
// of range (the messages of --cache since its first form).
uint64_t CacheGeometry::Size(const std::string &text, const std::string &where, const std::string &field) {
    size_t i = 0;
    uint64_t value = 0;
    bool past = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<uint64_t>(text[i] - '0');
        // Past 2^64 - 1 the digits are still read to their end, so that a malformed text is
        // reported as such before its range is. After 1844674407370955161 a 5 still fits and a 6
        // does not.
        if (value > (UINT64_MAX - digit) / 10) past = true;
        else value = value * 10 + digit;
    }
    if (i == 0) throw SimError(where + ": " + field + " '" + text + "' is no number");
    unsigned shift = 0;
    if (i < text.size() && (text[i] == 'K' || text[i] == 'k')) shift = 10, ++i;
    else if (i < text.size() && (text[i] == 'M' || text[i] == 'm')) shift = 20, ++i;
    else if (i < text.size() && (text[i] == 'G' || text[i] == 'g')) shift = 30, ++i;
    if (i != text.size()) throw SimError(where + ": " + field + " '" + text + "' is no size (a number, with K, M or G)");
    // The shift would drop high bits silently, so the value is held to what survives it:
    // 17179869183G is the most that fits with a G.
    if (past || value > UINT64_MAX >> shift)
        throw SimError(where + ": " + Upper(field) + " too large: '" + text + "' is past 2^64");
    return value << shift;
}

// Each field's range before any product of them.
std::optional<CacheGeometry::Fault> CacheGeometry::Find(uint64_t size, uint64_t line, uint64_t ways) {
    // The order matters: a line in range and bounded ways keep LINE * WAYS within 64 bits, and
    // zero ways are caught before the remainder divides by them. 48K:64:12 passes with 64 sets,
    // while 48K:64:8 fails with 96. A size of zero leaves no remainder but gives no sets, which
    // PowerOfTwo refuses.
    if (!PowerOfTwo(line) || line < 4 || line > 4096)
        return Fault{"line", "the line must be a power of two from 4 to 4096 bytes"};
    if (size > kMostSize) return Fault{"size", "SIZE too large (at most 1G)"};
    if (ways > kMostWays)
        return Fault{"ways", "WAYS too large (at most " + std::to_string(kMostWays) +
                                 ", the lines of a 1G cache of 4-byte lines)"};
    if (ways == 0 || size % (line * ways) != 0 || !PowerOfTwo(size / (line * ways)))
        return Fault{"", "SIZE / (LINE * WAYS) must be a whole power of two (sets), SIZE at most 1G"};
    return std::nullopt;
}

void CacheGeometry::Check(uint64_t size, uint64_t line, uint64_t ways, const std::string &option) {
    if (const std::optional<Fault> fault = Find(size, line, ways)) throw SimError(option + ": " + fault->what);
}

CacheGeometry CacheGeometry::Parse(const std::string &text, const std::string &option) {
    // Without a first colon b is npos as well, so one test catches both. A third colon stays in
    // the ways text: 32K:64:8:10 gives ways '8:10', which Size refuses.
    const size_t a = text.find(':'), b = a == std::string::npos ? a : text.find(':', a + 1);
    if (b == std::string::npos) throw SimError(option + " wants SIZE:LINE:WAYS, e.g. 32K:64:8");
    CacheGeometry g;
    g.size = Size(text.substr(0, a), option, "size");
    g.line = Size(text.substr(a + 1, b - a - 1), option, "line");
    g.ways = Size(text.substr(b + 1), option, "ways");
    Check(g.size, g.line, g.ways, option);
    g.text = text;
    return g;
}

// The cycles are the last field, so the geometry before them reads (and is refused) as --cache's does.
LevelConfig LevelConfig::Parse(const std::string &text, const std::string &option) {
    const std::string shape = option + " wants SIZE:LINE:WAYS:CYCLES, e.g. 256K:64:8:10";
    const size_t last = text.rfind(':');
    size_t colons = 0;
    for (char c : text) colons += c == ':';
    // With exactly three colons, last is a real position and the text before it has the two that
    // CacheGeometry::Parse looks for: 256K:64:8:10 splits into 256K:64:8 and 10.
    if (colons != 3) throw SimError(shape);
    const std::string cycles = text.substr(last + 1);
    LevelConfig level;
    level.geometry = CacheGeometry::Parse(text.substr(0, last), option);
    const std::string range = " (0 to " + std::to_string(kMostCycles) + ")";
    // std::stoull would take leading spaces, a sign or trailing text, so anything but digits is
    // refused before it; K, M and G are not taken here either.
    if (cycles.empty() || cycles.find_first_not_of("0123456789") != std::string::npos)
        throw SimError(option + ": cycles '" + cycles + "' is no whole number" + range);
    // More digits than any number in range could have cannot be converted without overflow.
    if (cycles.size() > 7 || std::stoull(cycles) > kMostCycles)
        throw SimError(option + ": CYCLES " + cycles + " out of range" + range);
    level.cycles = std::stoull(cycles);
    return level;
}

const char *PrefetchConfig::Name(PrefetchKind kind) {
    switch (kind) {
        case PrefetchKind::kNone: return "none";
        case PrefetchKind::kNextLine: return "next-line";
        case PrefetchKind::kStream: return "stream";
    }
    // Reached only by a value that is none of the enumerators above; with no default in the
    // switch, a compiler can warn of one left out.
    return "";
}

// Gives the first fault found, or nothing. Without a processor count the map itself sets it, as
// its largest processor plus one: [[0, 1], [3]] is refused since processor 2 is on no die. An
// accepted map without a count names at least one processor, which DieMap's constructor needs for
// its modulo.
std::optional<std::string> DieMapFault(const std::vector<std::vector<uint32_t>> &dies,
                                       std::optional<uint64_t> processors) {
    if (dies.empty()) return "no die (each die the list of its processors: [[0, 1], [2, 3]])";
    if (dies.size() > kMostDies)
        return std::to_string(dies.size()) + " dies, more than " + std::to_string(kMostDies);
    // Has to come before the last loop, which indexes die_of up to this count.
    if (processors && *processors > kMostDieProcessors)
        return "the machine's " + std::to_string(*processors) + " processors are more than the dies can hold (" +
               std::to_string(kMostDieProcessors) + ")";
    const uint64_t most = processors ? *processors : kMostDieProcessors;
    std::vector<int> die_of(kMostDieProcessors, -1);
    uint64_t named = 0;  // the largest processor named, plus one
    for (size_t d = 0; d < dies.size(); ++d) {
        if (dies[d].empty()) return "die " + std::to_string(d) + " is empty";
        for (const uint32_t p : dies[d]) {
            if (p >= most)
                return "processor " + std::to_string(p) + " out of range (0 to " + std::to_string(most - 1) + ")";
            if (die_of[p] == static_cast<int>(d))
                return "processor " + std::to_string(p) + " is named twice on die " + std::to_string(d);
            if (die_of[p] >= 0)
                return "processor " + std::to_string(p) + " is on two dies (" + std::to_string(die_of[p]) + " and " +
                       std::to_string(d) + ")";
            die_of[p] = static_cast<int>(d);
            named = std::max<uint64_t>(named, uint64_t{p} + 1);
        }
    }
    for (uint64_t p = 0; p < (processors ? *processors : named); ++p)
        if (die_of[p] < 0) return "processor " + std::to_string(p) + " is on no die";
    return std::nullopt;
}

// Throws at the first fault found. The first test lets the ones below read l1 through an L2 or L3:
// past it, either of them means there is an L1.
void MemoryConfig::Check() const {
    if (!l1 && (l2 || l3))
        throw SimError(std::string("the machine has an ") + (l2 ? "L2" : "L3") +
                       " but no L1 (every level beyond the first needs an L1: --l1, or [l1] in a machine file)");
    for (const auto &[level, label] : {std::pair{&l2, "L2"}, std::pair{&l3, "L3"}})
        if (*level && (*level)->geometry.line != l1->geometry.line)
            throw SimError(std::string("the machine's levels differ in their lines: the L1's are ") +
                           std::to_string(l1->geometry.line) + " bytes, the " + label + "'s " +
                           std::to_string((*level)->geometry.line) + " (every level must have the same line)");
    // Equal sizes pass, and the L3's size is not compared with either level's.
    if (l2 && l2->geometry.size < l1->geometry.size)
        throw SimError("the machine's L2 (" + std::to_string(l2->geometry.size) + " bytes) is smaller than its L1 (" +
                       std::to_string(l1->geometry.size) + " bytes): the L2 holds every line of its L1");
    // No processor count is passed, so the map is held only to its own largest processor.
    if (has_dies())
        if (const std::optional<std::string> fault = DieMapFault(l3->dies))
            throw SimError("the machine's L3 dies: " + *fault);
    if (cross_die_cycles && !has_dies())
        throw SimError("cross-die cycles need dies (dies = [[...], ...] in a machine file's [l3])");
    // An L2 or L3 without an L1 was thrown above, so only a machine with no level at all can fail
    // here.
    if (line_contention && !l1)
        throw SimError("line contention needs a cache (--cache, --l1, or [l1] in a machine file): without one no "
                       "access costs anything");
}
