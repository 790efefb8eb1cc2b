// zavi-sim: the command line, each option with its range.
#include "options.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <string_view>

#include "error.h"

namespace {

// Turns the command line into a SimOptions, or throws a SimError for the first thing it finds
// wrong. ParseOptions walks the options from left to right and passes each numeric value through
// Number, which checks it against a Range whose two ends are both allowed. The first argument
// without a leading dash, or the one after `--`, is the image, and what follows belongs to the
// program. An option given twice keeps its last value.
struct Range {
    uint64_t lo, hi;
};

// One message, built piece by piece (GCC 12 warns falsely on long chains
// of string additions at -O3).
std::string Message(std::initializer_list<std::string_view> pieces) {
    // The pieces are only views, some into std::to_string temporaries that die with the caller's
    // full expression, so the text must be a copy of its own.
    std::string text;
    for (std::string_view piece : pieces) text.append(piece);
    return text;
}

uint64_t Number(const char *option, const char *text, Range range) {
    const std::string bounds = Message({"(", std::to_string(range.lo), " to ", std::to_string(range.hi), ")"});
    if (!text) throw SimError(Message({option, " needs a whole number ", bounds}));
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an ERANGE left by an
    // earlier call would reject a good number.
    errno = 0;
    const unsigned long long value = strtoull(text, &end, 10);
    // strtoull itself would skip leading spaces and take a sign, turning -1 into a huge value;
    // asking for a digit first refuses these and the empty string. The test on `end` refuses a
    // tail, as in `12x`.
    if (*text < '0' || *text > '9' || *end != 0)
        throw SimError(Message({option, " needs a whole number ", bounds, ", not '", text, "'"}));
    if (errno == ERANGE || value < range.lo || value > range.hi)
        throw SimError(Message({option, ": ", text, " out of range ", bounds}));
    return value;
}

}  // namespace

void PrintUsage(FILE *to) {
    // The text is the format string itself, so a percent sign added to it must be doubled. The
    // defaults in parentheses are typed in, and have to be changed along with the real ones.
    fprintf(to,
            "Usage: zavi-sim [options] IMAGE [program arguments]\n"
            "Runs IMAGE, a static 32-bit big-endian MIPS executable that uses the zavi_ services,\n"
            "one simulated processor per process, and reports what each executed (on stderr).\n"
            "  --quantum N           cycles a process runs before the next one does: its instructions,\n"
            "                        and its misses' cycles with --miss-cycles (10000)\n"
            "  --mhz N               the simulated clock: cycles per microsecond (100)\n"
            "  --max-instructions N  stop with an error beyond N instructions in all (no bound)\n"
            "  --livelock-cycles N   stop with an error once every runnable process has run only the\n"
            "                        run-time's code for N cycles (100000000: a second at 100 MHz)\n"
            "  --memory-limit BYTES  memory the guest may map; more is refused with ENOMEM (1073741824)\n"
            "  --cpus N              processors the guest is told of (64)\n"
            "  --csv FILE            the figures per process, function and service as CSV\n"
            "  --cache SIZE:LINE:WAYS  a data cache per processor, e.g. 32K:64:8 (sizes with K or M)\n"
            "  --miss-cycles N       cycles each cache miss adds to its processor's clock (0)\n"
            "  --bare                services only: no counts, no quantum (the engine's ceiling)\n"
            "  -h, --help            this text\n"
            "The program sees the environment variables ZAVI_* of this one, and nothing else.\n");
}

SimOptions ParseOptions(int argc, const char *const *argv) {
    constexpr uint64_t kCycles = uint64_t{1} << 62;  // far past any run, and clocks cannot overflow
    SimOptions options;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const char *arg = argv[i];
        // Null when the option is the last argument; Number, `--cache` and `--csv` each check for
        // that.
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!strcmp(arg, "-h") || !strcmp(arg, "--help")) {
            options.help = true;
            return options;
        }
        if (!strcmp(arg, "--bare")) {
            options.bare = true;
            continue;
        }
        if (!strcmp(arg, "--")) {
            // The break skips the loop's own increment, so `--` is stepped over here; an image
            // whose name begins with a dash can then follow.
            ++i;
            break;
        }
        if (!strcmp(arg, "--quantum")) options.quantum = Number(arg, value, {1, kCycles});
        else if (!strcmp(arg, "--mhz")) options.mhz = Number(arg, value, {1, 1000000});
        else if (!strcmp(arg, "--max-instructions")) options.max_instructions = Number(arg, value, {1, kCycles});
        else if (!strcmp(arg, "--livelock-cycles")) options.livelock_cycles = Number(arg, value, {1, kCycles});
        else if (!strcmp(arg, "--memory-limit")) options.memory_limit = Number(arg, value, {4096, uint64_t{1} << 31});
        else if (!strcmp(arg, "--miss-cycles")) options.memory.memory_cycles = Number(arg, value, {0, 1000000});
        else if (!strcmp(arg, "--cpus")) options.cpus = static_cast<int32_t>(Number(arg, value, {1, 1024}));
        else if (!strcmp(arg, "--cache")) {
            if (!value) throw SimError("--cache wants SIZE:LINE:WAYS, e.g. 32K:64:8");
            options.memory.l1 = LevelConfig{CacheGeometry::Parse(value)};
        } else if (!strcmp(arg, "--csv")) {
            if (!value) throw SimError("--csv needs a file name");
            options.csv = value;
        } else {
            throw SimError(std::string("unknown option ") + arg + " (zavi-sim --help lists them)");
        }
        // Steps over the value: only options that took one get this far.
        ++i;
    }
    // Checked after the loop, so that `--bare` and `--cache` are refused together in either order.
    if (options.bare && options.memory.cached()) throw SimError("--bare counts nothing, so it takes no --cache");
    if (i < argc) {
        options.image = argv[i];
        options.arguments.assign(argv + i, argv + argc);
        // The program's argv[0] is the image's file name without its folder:
        // its C library reads the whole string at start, so a longer path
        // would cost instructions, and the figures would depend on where the
        // image lies.
        const size_t slash = options.image.rfind('/');
        // For `bin/fft` the slash is at 3 and the program sees `fft`, while options.image keeps
        // the whole path.
        if (slash != std::string::npos) options.arguments[0] = options.image.substr(slash + 1);
    }
    return options;
}
