// zavi-sim: the main process's initial stack, as Linux lays it out for a
// static program (argc, argv, envp, the auxiliary vector), but at fixed
// places: the pointer arrays start at a fixed address, and the strings lie
// in a fixed-size area above them with the image's path (argv[0]) last,
// so that no address the program touches depends on how long the path is.
#ifndef SIM_INITIAL_STACK_H
#define SIM_INITIAL_STACK_H

#include <stdint.h>

#include <string>
#include <vector>

struct AuxValues {
    uint32_t phdr, phent, phnum, entry;
};

struct InitialStack {
    uint32_t sp;                  // where argc lies
    uint32_t base;                // the lowest byte of `bytes`
    std::vector<uint8_t> bytes;   // [base, top): what to write
};

constexpr uint32_t kStackStrings = 64 * 1024;   // the strings' area, at the top
constexpr uint32_t kStackPointers = 32 * 1024;  // argc, argv, envp, auxv, below it

// Throws SimError when the arguments and environment do not fit.
InitialStack BuildInitialStack(uint32_t top, const std::vector<std::string> &argv,
                               const std::vector<std::string> &env, const AuxValues &aux);

#endif
