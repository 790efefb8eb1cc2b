// zavi-sim: the command line, read by the rows of machine/keys.h. Every
// number is checked for its range, so a value that would overflow or mean
// nothing is refused with the option's name rather than saturated.
#ifndef SIM_OPTIONS_H
#define SIM_OPTIONS_H

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "machine/machine_config.h"

// The program's argv[0], whatever the image is called (see ParseOptions).
constexpr const char *kGuestProgramName = "lu-sim";

struct SimOptions {
    uint64_t quantum = 10000;               // cycles a process runs before a switch
    uint64_t mhz = 100;                     // simulated clock, cycles per microsecond (or the machine's)
    uint64_t max_instructions = 0;          // 0: no bound
    uint64_t livelock_cycles = 100000000;   // run-time-only cycles of every runnable process that end a run
    uint64_t memory_limit = 1ull << 30;     // bytes the guest may map
    int32_t guest_cpus = 64;                // --cpus: processors the guest is told of (or the machine's)
    bool bare = false;                      // services only: no counts, no quantum
    bool fast_forward = true;               // spins advanced at once, with the figures of every iteration
    MachineConfig machine;                  // the machine file's, the options over it; no L1: no cache model
    std::string machine_name;               // --machine as given, empty: none
    std::string machine_file;               // the machine file read, as found; empty: none
    uint32_t without = 0;                   // the mechanisms --without turned off in `machine` (Bit(Mechanism))
    std::string csv;                        // --csv FILE, empty: none
    std::string trace;                      // --trace FILE, empty: none
    uint64_t trace_resolution = 10000;      // cycles: consecutive calls of a kernel closer than this are one span
    uint64_t trace_cap = 2000000;           // events the trace keeps at most
    bool trace_calls = false;               // a line per service and Linux call on stderr
    std::vector<std::string> given;         // the options as given, but the files' and the timeline's
    bool help = false;
    std::string image;                      // the image, and the program's arguments after it
    std::vector<std::string> arguments;     // argv of the program, kGuestProgramName first
};

// Throws SimError; an empty image (and no --help) is the usage error.
SimOptions ParseOptions(int argc, const char *const *argv);
void PrintUsage(FILE *to);

#endif
