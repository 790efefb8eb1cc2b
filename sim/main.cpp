// zavi-sim [options] IMAGE [program arguments]: runs a static MIPS image of
// the program on the Unicorn engine with the zavi_ services carried out
// here, then reports what each simulated process executed.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sim.h"

SimOptions options;
uc_engine *uc = nullptr;

extern char **environ;

namespace {

// At exit, before the process table is destroyed: the saved contexts
// (the engine itself stays reachable through uc; an exit from inside a hook
// must not close it under the running emulation).
void ReleaseContexts(void) {
    for (Process &p : processes) {
        if (p.context) uc_context_free(p.context);
        p.context = nullptr;
    }
}

void Usage(FILE *to) {
    fprintf(to,
            "Usage: zavi-sim [options] IMAGE [program arguments]\n"
            "Runs IMAGE, a static 32-bit big-endian MIPS executable that uses the zavi_ services,\n"
            "one simulated processor per process, and reports what each executed (on stderr).\n"
            "  --quantum N           cycles a process runs before the next one does: its instructions,\n"
            "                        and its misses' cycles with --miss-cycles (10000)\n"
            "  --mhz N               the simulated clock: cycles per microsecond (100)\n"
            "  --max-instructions N  stop with an error beyond N instructions in all (20000000000)\n"
            "  --memory-limit BYTES  memory the guest may map; more is refused with ENOMEM (1073741824)\n"
            "  --cpus N              processors the guest is told of (64)\n"
            "  --csv FILE            the figures per process, function and service as CSV\n"
            "  --cache SIZE:LINE:WAYS  a data cache per processor, e.g. 32K:64:8 (sizes with K or M)\n"
            "  --miss-cycles N       cycles each cache miss adds to its processor's clock (0)\n"
            "  --bare                services only: no counts, no quantum (the engine's ceiling)\n"
            "  -h, --help            this text\n"
            "The program sees the environment variables ZAVI_* of this one, and nothing else.\n");
}

uint64_t Number(const char *option, const char *text) {
    char *end = nullptr;
    const unsigned long long value = text ? strtoull(text, &end, 10) : 0;
    if (!text || *text == '-' || *end != 0 || value == 0) Fail("%s needs a positive whole number", option);
    return value;
}

// One line of the simulator's own on stderr.
__attribute__((format(printf, 1, 0))) void Say(const char *format, va_list args) {
    fputs("zavi-sim: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
}

}  // namespace

void Note(const char *format, ...) {
    va_list args;
    va_start(args, format);
    Say(format, args);
    va_end(args);
}

void Fail(const char *format, ...) {
    fflush(stdout);  // what the program wrote before, then the cause
    va_list args;
    va_start(args, format);
    Say(format, args);
    va_end(args);
    exit(125);
}

int main(int argc, char **argv) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const char *arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!strcmp(arg, "-h") || !strcmp(arg, "--help")) {
            Usage(stdout);
            return 0;
        }
        if (!strcmp(arg, "--bare")) {
            options.bare = true;
            continue;
        }
        if (!strcmp(arg, "--")) {
            ++i;
            break;
        }
        if (!strcmp(arg, "--quantum")) options.quantum = Number(arg, value);
        else if (!strcmp(arg, "--mhz")) options.mhz = Number(arg, value);
        else if (!strcmp(arg, "--max-instructions")) options.max_instructions = Number(arg, value);
        else if (!strcmp(arg, "--memory-limit")) options.memory_limit = Number(arg, value);
        else if (!strcmp(arg, "--cache")) {
            if (!value) Fail("--cache wants SIZE:LINE:WAYS, e.g. 32K:64:8");
            SetUpCache(value);
        } else if (!strcmp(arg, "--miss-cycles")) {
            char *end = nullptr;
            options.miss_cycles = value ? strtoull(value, &end, 10) : 0;
            if (!value || *value == '-' || *end) Fail("--miss-cycles needs a whole number");
        } else if (!strcmp(arg, "--cpus")) options.cpus = static_cast<int32_t>(std::min<uint64_t>(Number(arg, value), 1024));
        else if (!strcmp(arg, "--csv")) {
            if (!value) Fail("--csv needs a file name");
            options.csv = value;
        } else {
            Fail("unknown option %s (zavi-sim --help lists them)", arg);
        }
        ++i;
    }
    if (options.bare && options.cache) Fail("--bare counts nothing, so it takes no --cache");
    if (i >= argc) {
        Usage(stderr);
        return 125;
    }
    std::vector<std::string> guest_argv(argv + i, argv + argc), guest_env;
    for (char **e = environ; *e; ++e)
        if (!strncmp(*e, "ZAVI_", 5)) guest_env.push_back(*e);

    atexit(ReleaseContexts);
    if (uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS32 | UC_MODE_BIG_ENDIAN), &uc) != UC_ERR_OK)
        Fail("the engine cannot be started");
    LoadImage(argv[i]);
    SetBreak(image.end);
    FindServices();
    SetUpPhases();
    SetUpMainStack(guest_argv, guest_env);
    const int status = Run();

    fflush(stdout);
    if (!options.bare) Report();
    if (!options.csv.empty() && !WriteCsv(options.csv)) Fail("cannot write %s", options.csv.c_str());
    fflush(stderr);
    return status;
}
