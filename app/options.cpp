// Run parameters, the command line, the usage text and the banner.
#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "params.h"

int32_t n = kDefaultOrder;
int32_t P = kDefaultProcesses;
int32_t block_size = kDefaultBlockOrder;
int dostats = 0;
int doprint = 0;
int test_result = 0;

namespace {

// The value of one of -n, -p, -b as the last such option gave it.
struct OptionValue {
    char letter;
    const char *text;  // null: not given
    long value;
    bool fits;  // strtol's result fits 32 bits
};

// The strtol rule: base 10, leading blanks and a sign, digits up to the
// first other character, 0 without digits. A value beyond 32 bits is kept
// as not fitting rather than narrowed into some other number.
void Convert(OptionValue &option, const char *text) {
    option.text = text;
    errno = 0;
    option.value = strtol(text, nullptr, 10);
    option.fits = errno != ERANGE && option.value >= INT32_MIN && option.value <= INT32_MAX;
}

bool InRange(const OptionValue &option, long low, long high, const char *what) {
    if (option.text == nullptr) return true;
    if (option.fits && option.value >= low && option.value <= high) return true;
    fprintf(stderr, "lu: -%c %s: %s must be a whole number from %ld to %ld\n", option.letter,
            option.text, what, low, high);
    return false;
}

}  // namespace

int32_t LargestOrder(void) {
    // Every element index must fit a 32-bit int, and the n*n*8 bytes of the matrix must fit a size_t (n <= 23170 where
    // size_t has 32 bits): the integer square root of SIZE_MAX / 8, from
    // the floating-point one and a step either way where it rounded.
    const uint64_t most_elements = static_cast<uint64_t>(SIZE_MAX) / 8;
    uint64_t root = static_cast<uint64_t>(sqrt(static_cast<double>(most_elements)));
    while (root > 0 && root * root > most_elements) --root;
    while ((root + 1) * (root + 1) <= most_elements && root < kLargestIndexableOrder) ++root;
    return static_cast<int32_t>(root < kLargestIndexableOrder ? root : kLargestIndexableOrder);
}

OptionOutcome ParseOptions(int argc, char **argv) {
    OptionValue order = {'n', nullptr, 0, true};
    OptionValue procs = {'p', nullptr, 0, true};
    OptionValue block = {'b', nullptr, 0, true};
    // glibc restarts its scan when optind is 0, so the parser can run more
    // than once in one process.
    optind = 0;
    int c;
    while ((c = getopt(argc, argv, "n:p:b:cstoh")) != -1) {
        switch (c) {
            case 'n': Convert(order, optarg); break;
            case 'p': Convert(procs, optarg); break;
            case 'b': Convert(block, optarg); break;
            // -c asked for copies of other processes' blocks on machines
            // with local memories; every block here is read in place, so it
            // is accepted and changes nothing.
            case 'c': break;
            case 's': dostats = 1; break;
            case 't': test_result = !test_result; break;
            case 'o': doprint = !doprint; break;
            case 'h': PrintUsage(); return kOptionsHelp;
            default: break;  // getopt has written its diagnostic
        }
    }
    // The record's five arrays of P doubles must be addressable too.
    const long most_procs = static_cast<uint64_t>(SIZE_MAX) / 8 < INT32_MAX
                                ? static_cast<long>(SIZE_MAX / 8)
                                : static_cast<long>(INT32_MAX);
    bool ok = InRange(order, 1, LargestOrder(), "the matrix order");
    ok = InRange(procs, 1, most_procs, "the number of processes") && ok;
    ok = InRange(block, 1, INT32_MAX, "the block order") && ok;
    if (!ok) return kOptionsRefused;
    if (order.text) n = static_cast<int32_t>(order.value);
    if (procs.text) P = static_cast<int32_t>(procs.value);
    if (block.text) block_size = static_cast<int32_t>(block.value);
    return kOptionsRun;
}

void PrintUsage(void) {
    printf("Usage: LU <options>\n\n");
    printf("options:\n");
    printf("  -nN : Decompose NxN matrix.\n");
    printf("  -pP : P = number of processors.\n");
    printf("  -bB : Use a block size of B. BxB elements should fit in cache for \n");
    printf("        good performance. Small block sizes (B=8, B=16) work well.\n");
    printf("  -c  : Copy non-locally allocated blocks to local memory before use.\n");
    printf("  -s  : Print individual processor timing statistics.\n");
    printf("  -t  : Test output.\n");
    printf("  -o  : Print out matrix values.\n");
    printf("  -h  : Print out command line options.\n\n");
    printf("Default: LU -n%1d -p%1d -b%1d\n", kDefaultOrder, kDefaultProcesses, kDefaultBlockOrder);
}

void PrintBanner(void) {
    printf("\n");
    printf("Blocked Dense LU Factorization\n");
    printf("     %d by %d Matrix\n", n, n);
    printf("     %d Processors\n", P);
    printf("     %d by %d Element Blocks\n", block_size, block_size);
    printf("\n\n");
}
