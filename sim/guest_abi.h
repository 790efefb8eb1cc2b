// zavi-sim: numbers of the guest's ABI (Linux on 32-bit MIPS, o32) that
// more than one part needs. Linux on MIPS numbers its error codes its own
// way from 35 on (ENOSYS is 89 there), so none comes from the host's errno.h.
#ifndef SIM_GUEST_ABI_H
#define SIM_GUEST_ABI_H

#include <stdint.h>

enum GuestErrno : int32_t {
    kENOENT = 2, kESRCH = 3, kEIO = 5, kEBADF = 9, kEAGAIN = 11, kENOMEM = 12, kEFAULT = 14, kENODEV = 19,
    kEINVAL = 22, kENOTTY = 25, kENOSYS = 89
};

constexpr uint32_t kGuestPage = 4096;

#endif
