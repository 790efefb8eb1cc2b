// zavi-sim: the address space left under RLIMIT_AS (see host_memory.h).
#include "support/host_memory.h"

#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

uint64_t AddressSpaceLeft() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    // The address space mapped now: statm's first field, in pages.
    unsigned long long pages = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    const bool read = statm && fscanf(statm, "%llu", &pages) == 1;
    if (statm) fclose(statm);
    if (!read) return UINT64_MAX;  // no /proc: nothing known to bound by
    const uint64_t mapped = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return limit.rlim_cur > mapped ? limit.rlim_cur - mapped : 0;
}
