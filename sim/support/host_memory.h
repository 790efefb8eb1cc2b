// zavi-sim: the host memory this process can still have. Under a bound of
// its address space (RLIMIT_AS, `ulimit -v`, common on shared machines)
// every mapping counts, reserved or not, so what is left is the bound less
// the address space mapped now; without a bound there is no such limit.
#ifndef SIM_HOST_MEMORY_H
#define SIM_HOST_MEMORY_H

#include <stdint.h>

// Bytes of address space this process may still map; UINT64_MAX with no bound.
uint64_t AddressSpaceLeft();

#endif
