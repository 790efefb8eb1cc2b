// zavi-sim: the memory system's description: a cache level's geometry read
// from SIZE:LINE:WAYS and checked field by field.
#include "memory_config.h"

#include "error.h"

namespace {

constexpr uint64_t kMostSize = uint64_t{1} << 30;
// The lines of the largest cache of the shortest lines: more ways never make whole sets, and with this bound
// LINE * WAYS (at most 2^40) cannot overflow.
constexpr uint64_t kMostWays = kMostSize / 4;

// x & (x - 1) clears the lowest set bit, so only a number with a single bit leaves zero: 64 & 63
// is 0, 48 & 47 is 32. Zero would pass that test as well and is excluded first.
bool PowerOfTwo(uint64_t x) { return x && !(x & (x - 1)); }

// A decimal number with K or M; `what` names it where it is malformed, `field` where it is out of range.
uint64_t Size(const std::string &text, const char *what, const char *field) {
    size_t i = 0;
    uint64_t value = 0;
    bool past = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<uint64_t>(text[i] - '0');
        if (value > (UINT64_MAX - digit) / 10) past = true;
        else value = value * 10 + digit;
    }
    if (i == 0) throw SimError(std::string("--cache: ") + what + " '" + text + "' is no number");
    unsigned shift = 0;
    if (i < text.size() && (text[i] == 'K' || text[i] == 'k')) shift = 10, ++i;
    else if (i < text.size() && (text[i] == 'M' || text[i] == 'm')) shift = 20, ++i;
    if (i != text.size())
        throw SimError(std::string("--cache: ") + what + " '" + text + "' is no size (a number, with K or M)");
    if (past || value > UINT64_MAX >> shift)
        throw SimError(std::string("--cache: ") + field + " too large: '" + text + "' is past 2^64");
    return value << shift;
}

}  // namespace

// Each field's range before any product of them.
void CacheGeometry::Check(uint64_t size, uint64_t line, uint64_t ways) {
    if (!PowerOfTwo(line) || line < 4 || line > 4096)
        throw SimError("--cache: the line must be a power of two from 4 to 4096 bytes");
    if (size > kMostSize) throw SimError("--cache: SIZE too large (at most 1G)");
    if (ways > kMostWays)
        throw SimError("--cache: WAYS too large (at most " + std::to_string(kMostWays) +
                       ", the lines of a 1G cache of 4-byte lines)");
    if (ways == 0 || size % (line * ways) != 0 || !PowerOfTwo(size / (line * ways)))
        throw SimError("--cache: SIZE / (LINE * WAYS) must be a whole power of two (sets), SIZE at most 1G");
}

CacheGeometry CacheGeometry::Parse(const std::string &text) {
    const size_t a = text.find(':'), b = a == std::string::npos ? a : text.find(':', a + 1);
    if (b == std::string::npos) throw SimError("--cache wants SIZE:LINE:WAYS, e.g. 32K:64:8");
    CacheGeometry g;
    g.size = Size(text.substr(0, a), "size", "SIZE");
    g.line = Size(text.substr(a + 1, b - a - 1), "line", "LINE");
    g.ways = Size(text.substr(b + 1), "ways", "WAYS");
    Check(g.size, g.line, g.ways);
    g.text = text;
    return g;
}

