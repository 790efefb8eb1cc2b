// The run parameters, set from the command line by main alone before the
// first spawn and read-only afterwards; the options, the usage text and
// the banner.
#ifndef PARAMS_H
#define PARAMS_H

#include <stdint.h>

// The built-in defaults of -n, -p and -b, which the usage text shows.
constexpr int32_t kDefaultOrder = 128;
constexpr int32_t kDefaultProcesses = 1;
constexpr int32_t kDefaultBlockOrder = 16;

// Every element index i + j*n is a 32-bit int: n * n must stay below 2^31.
constexpr int32_t kLargestIndexableOrder = 46340;

extern int32_t n;           // order of the matrix
extern int32_t P;           // processes in the run
extern int32_t block_size;  // order of the blocks
extern int dostats;         // -s: every process times itself, report all rows
extern int doprint;         // -o: print the matrix before and after
extern int test_result;     // -t: check the factors

enum OptionOutcome { kOptionsRun, kOptionsHelp, kOptionsRefused };
OptionOutcome ParseOptions(int argc, char **argv);  // sets the run parameters
void PrintUsage(void);
void PrintBanner(void);
int32_t LargestOrder(void);  // largest n whose matrix this machine can address

#endif
