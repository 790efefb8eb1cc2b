// zavi-sim: numbers of the guest's ABI (Linux on 32-bit MIPS, o32) that
// more than one part needs, and its byte order. Linux on MIPS numbers its
// error codes its own way from 35 on (ENOSYS is 89 there), so none comes
// from the host's errno.h.
#ifndef SIM_GUEST_ABI_H
#define SIM_GUEST_ABI_H

#include <stdint.h>

enum GuestErrno : int32_t {
    kENOENT = 2, kESRCH = 3, kEIO = 5, kEBADF = 9, kEAGAIN = 11, kENOMEM = 12, kEFAULT = 14, kENODEV = 19,
    kEINVAL = 22, kENOTTY = 25, kENOSYS = 89
};

constexpr uint32_t kGuestPage = 4096;

// A mapping's protection, as mmap and mprotect give it (Linux's bits).
enum GuestProt : uint32_t { kProtNone = 0, kProtRead = 1, kProtWrite = 2, kProtExec = 4, kProtAll = 7 };

// What a Linux call does with a buffer the guest names: reads it, or writes it (what the guest may read only
// is EFAULT then, as Linux's copy to a read-only page is).
enum class BufferUse : uint8_t { kRead, kWrite };

// The guest's words are big-endian in its memory.
inline uint32_t LoadBig32(const uint8_t *in) {
    return uint32_t{in[0]} << 24 | uint32_t{in[1]} << 16 | uint32_t{in[2]} << 8 | uint32_t{in[3]};
}
inline void StoreBig32(uint8_t *out, uint32_t value) {
    for (int b = 0; b < 4; ++b) out[b] = static_cast<uint8_t>(value >> (24 - 8 * b));
}
inline void StoreBig64(uint8_t *out, uint64_t value) {
    StoreBig32(out, static_cast<uint32_t>(value >> 32));
    StoreBig32(out + 4, static_cast<uint32_t>(value));
}

#endif
