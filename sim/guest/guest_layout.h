// zavi-sim: the guest's address space as the simulator lays it out, each
// bound defined here once (the image reader, the guest's memory and the
// Linux calls read them):
//   [0, kImageLo)                     nothing: a null pointer, or a small offset from one, faults
//   [kImageLo, kImageLimit)           the image's segments, each page mapped as the image asks
//   [image's end, kBreakCeiling)      the break (brk): one region from the image's end up, at most the
//                                     memory limit's bytes
//   [kMapLo, kMapHi)                  the mmap area: one region from kMapLo, at most the limit's bytes
//   [kSlotsLo, kSlotsHi)              the slots of started processes, each [guard][stack][thread area]
//   [kMainStackGuard, +page)          the main stack's guard page, unmapped
//   [kMainStackTop - kMainStackBytes, kMainStackTop)  the main process's stack
//   [kReturnTrap, +page)              where a started process's entry returns to
#ifndef SIM_GUEST_LAYOUT_H
#define SIM_GUEST_LAYOUT_H

#include <stdint.h>

#include "guest/guest_abi.h"

constexpr uint32_t kImageLo = 0x00010000u;  // as Linux's mmap_min_addr
// The simulator's own memory (the break, the mappings, the stacks) starts
// here: an image's segments must lie below.
constexpr uint32_t kImageLimit = 0x10000000u;
constexpr uint32_t kBreakCeiling = 0x20000000u;  // the break never grows past this
constexpr uint32_t kMapLo = kBreakCeiling, kMapHi = 0x60000000u;
constexpr uint32_t kSlotsLo = kMapHi, kSlotsHi = 0x7e000000u;
constexpr uint32_t kSlotStackBytes = 256u << 10;  // a started process's stack
// The main process's stack, also what getrlimit tells of RLIMIT_STACK.
constexpr uint32_t kMainStackTop = 0x7f800000u, kMainStackBytes = 8u << 20;
constexpr uint32_t kMainStackGuard = kMainStackTop - kMainStackBytes - kGuestPage;
constexpr uint32_t kReturnTrap = 0x7ffff000u;

#endif
