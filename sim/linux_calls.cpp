// zavi-sim: each Linux call the image makes, one function per call, found
// by number in a table.
#include "linux_calls.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "guest_abi.h"
#include "machine.h"

namespace {

using Args = LinuxCalls::Args;
using Result = LinuxCalls::Result;

constexpr uint32_t kPid = 1000;        // the guest's process id; thread k is 1000 + k
constexpr size_t kChunk = 64 * 1024;   // bytes copied between guest and host at a time
constexpr uint32_t kRlimInfinity = 0x7fffffff;  // o32's RLIM_INFINITY for getrlimit

// Handlers only describe their outcome in a Result, and Call turns it into registers: Ok becomes
// v0 with a3 = 0, Error a positive errno in v0 with a3 = 1, and None leaves both registers as they
// are.
Result Ok(uint32_t value) { return {Result::kValue, value}; }
Result Error(int32_t err) { return {Result::kError, static_cast<uint32_t>(err)}; }
Result None() { return {Result::kNone, 0}; }

GuestMemory &Memory(const Args &a) { return a.machine->memory(); }

// write(2) of the guest's bytes to the simulator's own stdout or stderr,
// in chunks; a range the guest does not hold whole is EFAULT before
// anything is written.
int32_t Output(const Args &a, int32_t fd, uint32_t address, uint32_t bytes, uint32_t *written) {
    if (fd != 1 && fd != 2) return kEBADF;
    if (!Memory(a).Held(address, bytes)) return kEFAULT;
    // The buffer is the smaller of the request and kChunk, so a huge guest length costs no
    // allocation of that size. A write of 150000 bytes goes out as 65536, 65536 and 18928; one of
    // 0 bytes skips the loop and reports 0.
    std::vector<uint8_t> chunk(std::min<size_t>(bytes, kChunk));
    for (uint64_t done = 0; done < bytes;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes - done, kChunk));
        if (!Memory(a).Read(static_cast<uint32_t>(address + done), chunk.data(), n)) return kEFAULT;
        // The host's write may take fewer bytes than it was offered, so this goes on from where it
        // stopped until the chunk is out.
        for (size_t put = 0; put < n;) {
            const ssize_t w = write(fd, chunk.data() + put, n - put);
            if (w <= 0) return kEIO;
            put += static_cast<size_t>(w);
        }
        done += n;
    }
    *written = bytes;
    return 0;
}

Result Write(const Args &a) {
    uint32_t written = 0;
    const int32_t err = Output(a, static_cast<int32_t>(a.a0), a.a1, a.a2, &written);
    return err ? Error(err) : Ok(written);
}

Result Writev(const Args &a) {
    if (a.a2 > 1024) return Error(kEINVAL);  // IOV_MAX
    uint32_t total = 0;
    for (uint32_t i = 0; i < a.a2; ++i) {
        // Each entry is two words of the guest, the base and then the length, hence the step of 8.
        const std::optional<uint32_t> base = Memory(a).Read32(a.a1 + 8 * i), len = Memory(a).Read32(a.a1 + 8 * i + 4);
        if (!base || !len) return Error(kEFAULT);
        // The guest takes the result as a signed 32-bit count, so the total may not pass
        // 0x7fffffff. The sum is made in 64 bits so that it cannot wrap before the test:
        // 0x7ffffff0 + 0x20 gives 0x80000010 and is refused.
        if (uint64_t{total} + *len > 0x7fffffff) return Error(kEINVAL);
        uint32_t written = 0;
        if (const int32_t err = Output(a, static_cast<int32_t>(a.a0), *base, *len, &written)) return Error(err);
        total += written;
    }
    return Ok(total);
}

Result Time(const Args &a, uint32_t address, bool wide, bool micro) {
    // Multiplying first keeps the part below a microsecond: at 200 MHz one tick is 1 * 1000 / 200
    // = 5 ns, where dividing first would give 0. A clock of 500000000 there is 2500000000 ns, so
    // seconds is 2 and rest is 500000000, or 500000 when micro is set.
    const uint64_t ns = a.machine->Clock() * 1000 / a.machine->options().mhz;
    uint8_t out[16] = {};
    const uint64_t seconds = ns / 1000000000, rest = ns % 1000000000;
    if (wide) {
        StoreBig64(out, seconds);
        StoreBig64(out + 8, rest);
    } else {
        StoreBig32(out, static_cast<uint32_t>(seconds));
        StoreBig32(out + 4, static_cast<uint32_t>(micro ? rest / 1000 : rest));
    }
    return Memory(a).Write(address, out, wide ? 16 : 8) ? Ok(0) : Error(kEFAULT);
}

Result Exit(const Args &a) {  // this process (thread) ends
    a.machine->EndProcess(a.machine->current());
    return None();
}
Result ExitGroup(const Args &a) {
    // Only the low eight bits of a status reach the parent on Linux, so -1 ends the run with 255
    // and 256 with 0.
    a.machine->EndRun(static_cast<int>(a.a0 & 0xff));
    return None();
}
Result Read(const Args &) { return Error(kEBADF); }  // the guest has no input
Result Close(const Args &) { return Ok(0); }
Result Brk(const Args &a) { return Ok(Memory(a).Brk(a.a0)); }

Result Mmap(const Args &a) {  // mmap (offset in bytes) and mmap2 (in pages): anonymous mappings only
    const uint32_t flags = a.a3;
    // The fifth argument, which o32 passes on the stack. The offset, the sixth, is not read, which
    // is why the two calls can share this handler although they count it in different units.
    const int32_t fd = static_cast<int32_t>(a.Stack(16));
    // 0x800 is MAP_ANONYMOUS on MIPS, and 0x10 below is MAP_FIXED; both differ from or match other
    // platforms by chance, so the host's headers are no guide to them.
    if (!(flags & 0x800) && fd != -1) return Error(kENODEV);
    uint32_t at = 0;
    const int32_t err = Memory(a).Mmap(a.a0, a.a1, (flags & 0x10) != 0, &at);
    return err ? Error(err) : Ok(at);
}
Result Munmap(const Args &a) {
    const int32_t err = Memory(a).Munmap(a.a0, a.a1);
    return err ? Error(err) : Ok(0);
}
Result Nothing(const Args &) { return Ok(0); }  // mprotect, madvise, signal handlers and masks, robust list
Result SetThreadArea(const Args &a) {
    // UserLocal is the register from which MIPS code reads its thread pointer (rdhwr), so
    // thread-local storage works only once this is set.
    a.machine->SetReg(UC_MIPS_REG_CP0_USERLOCAL, a.a0);
    return Ok(0);
}
// Also serves set_tid_address, which returns the caller's thread id; the address it passes is not
// kept. Process 0 gets 1000, the same as Getpid, as a main thread does on Linux.
Result Gettid(const Args &a) { return Ok(kPid + static_cast<uint32_t>(a.machine->current())); }
Result Getpid(const Args &) { return Ok(kPid); }
Result Ioctl(const Args &) { return Error(kENOTTY); }  // no terminal
Result Readlink(const Args &) { return Error(kENOENT); }  // no /proc
Result Rseq(const Args &) { return Error(kENOSYS); }  // glibc goes on without it
Result Gettimeofday(const Args &a) { return Time(a, a.a0, false, true); }
// The clock id in a0 is not looked at: every clock shows the same simulated time.
Result ClockGettime(const Args &a) { return Time(a, a.a1, false, false); }
Result ClockGettime64(const Args &a) { return Time(a, a.a1, true, false); }

Result Getrlimit(const Args &a) {
    uint8_t out[8];
    StoreBig32(out, a.a0 == 3 ? LinuxCalls::kStackLimit : kRlimInfinity);  // RLIMIT_STACK is 3
    StoreBig32(out + 4, kRlimInfinity);
    return Memory(a).Write(a.a1, out, sizeof out) ? Ok(0) : Error(kEFAULT);
}
Result Prlimit64(const Args &a) {  // (pid, resource, new, old)
    // The old limits are written only if asked for. A new limit in a2 is accepted but not applied,
    // so a later query gives the same answer.
    if (a.a3) {
        uint8_t out[16];
        StoreBig64(out, a.a1 == 3 ? LinuxCalls::kStackLimit : ~uint64_t{0});
        StoreBig64(out + 8, ~uint64_t{0});
        if (!Memory(a).Write(a.a3, out, sizeof out)) return Error(kEFAULT);
    }
    return Ok(0);
}

// The same bytes in every run; at most what Linux gives in one call.
Result Getrandom(const Args &a) {
    const uint32_t bytes = std::min<uint32_t>(a.a1, 33554431);
    if (!Memory(a).Held(a.a0, bytes)) return Error(kEFAULT);
    std::vector<uint8_t> chunk(std::min<size_t>(bytes, kChunk));
    for (uint32_t done = 0; done < bytes;) {
        const uint32_t n = std::min<uint32_t>(bytes - done, static_cast<uint32_t>(kChunk));
        // The pattern depends on the offset in the request alone and starts again with each call:
        // 7, 138, then 269 cut to 13.
        for (uint32_t i = 0; i < n; ++i) chunk[i] = static_cast<uint8_t>((done + i) * 131 + 7);
        if (!Memory(a).Write(a.a0 + done, chunk.data(), n)) return Error(kEFAULT);
        done += n;
    }
    return Ok(bytes);
}

Result SchedGetaffinity(const Args &a) {  // the processors the guest is told of
    const int32_t cpus = a.machine->options().cpus;
    // Rounded up to whole 32-bit words: 40 processors need 2 words, so a buffer under 8 bytes is
    // refused. The result on success is the size of the mask in bytes, not 0.
    const uint32_t words = static_cast<uint32_t>((cpus + 31) / 32);
    if (a.a1 < 4 * words) return Error(kEINVAL);
    std::vector<uint8_t> out(4 * words, 0);
    for (int32_t c = 0; c < cpus; ++c) {
        // The guest is big-endian, so a word's lowest bits lie in its last byte. Processor 9 is
        // bit 1 of byte 0 + 3 - 1 = 2; processor 40 is bit 0 of byte 4 + 3 - 1 = 6.
        uint8_t &byte = out[static_cast<size_t>(4 * (c / 32) + 3 - (c % 32) / 8)];
        byte = static_cast<uint8_t>(byte | (1u << (c % 8)));
    }
    return Memory(a).Write(a.a2, out.data(), out.size()) ? Ok(4 * words) : Error(kEFAULT);
}

Result Statx(const Args &a) {  // standard input, output and error are pipes
    uint8_t path = 0;
    // Only an empty path, which asks about the descriptor itself, can succeed.
    if (!Memory(a).Read(a.a1, &path, 1)) return Error(kEFAULT);
    if (a.a0 > 2) return Error(kEBADF);
    if (path != 0) return Error(kENOENT);
    uint8_t out[256] = {};
    StoreBig32(out, 0x7ff);       // the basic fields
    StoreBig32(out + 4, 4096);    // block size
    StoreBig32(out + 16, 1);      // links
    // The 16-bit mode, high byte first: 0x1000 | 0x180 = 0x1180.
    out[28] = 0x11;          // S_IFIFO | 0600
    out[29] = 0x80;
    return Memory(a).Write(a.Stack(16), out, sizeof out) ? Ok(0) : Error(kEFAULT);
}

Result Yield(const Args &a) {
    ++a.machine->figures(a.machine->current()).counts.yields;
    // Call stores the 0 returned here after this request, so it relies on the caller's registers
    // still being the current ones then.
    a.machine->RequestSwitch();
    return Ok(0);
}

Result Futex(const Args &a) {  // a wait is a yield that wakes at once (callers look again)
    // The mask drops the private and realtime flags: 0x189 becomes 9. Operations 0 and 9 are the
    // two waits, plain and with a bitset. The others, wakes among them, just succeed, since no
    // process sleeps in a futex here.
    const uint32_t op = a.a1 & 0x7f;
    if (op != 0 && op != 9) return Ok(0);
    const std::optional<uint32_t> word = Memory(a).Read32(a.a0);
    if (!word) return Error(kEFAULT);
    // The word has already changed, so the caller must look at it again rather than wait.
    if (*word != a.a2) return Error(kEAGAIN);
    return Yield(a);
}

// Signal 0 only asks whether the process or thread exists; any other
// signal ends the run, as the default action of the signals a program
// sends itself does.
Result Signal(const Args &a, uint32_t target_ok, uint32_t signal) {
    if (!target_ok) return Error(kESRCH);
    if (signal == 0) return Ok(0);
    a.machine->Note("process " + std::to_string(a.machine->current()) + ": killed by signal " +
                    std::to_string(signal));
    // The shell's convention for a death by signal: SIGABRT, 6, gives 134.
    a.machine->EndRun(static_cast<int>(128 + signal));
    return None();
}
Result Kill(const Args &a) {
    const int32_t pid = static_cast<int32_t>(a.a0);
    // 0 and -1 address a group and every process; the guest's one process belongs to both.
    return Signal(a, pid == static_cast<int32_t>(kPid) || pid == 0 || pid == -1, a.a1);
}
Result Tgkill(const Args &a) {
    // Signed and 64 bits wide, so that an id below kPid turns negative instead of wrapping to a
    // large number: 1003 gives 3, 999 gives -1.
    const int64_t thread = int64_t{a.a1} - kPid;
    return Signal(a, a.a0 == kPid && a.machine->IsLive(thread), a.a2);
}

struct Entry {
    uint32_t number;
    LinuxCalls::Handler handler;
};

// o32 numbers.
constexpr std::array kCalls = {
    Entry{4001, Exit},         Entry{4003, Read},          Entry{4004, Write},
    Entry{4006, Close},        Entry{4020, Getpid},        Entry{4037, Kill},
    Entry{4045, Brk},          Entry{4054, Ioctl},         Entry{4076, Getrlimit},
    Entry{4078, Gettimeofday}, Entry{4085, Readlink},      Entry{4090, Mmap},
    Entry{4091, Munmap},       Entry{4125, Nothing},       Entry{4146, Writev},
    Entry{4162, Yield},        Entry{4194, Nothing},       Entry{4195, Nothing},
    Entry{4210, Mmap},         Entry{4218, Nothing},       Entry{4222, Gettid},
    Entry{4238, Futex},        Entry{4240, SchedGetaffinity}, Entry{4246, ExitGroup},
    Entry{4252, Gettid},       Entry{4263, ClockGettime},  Entry{4266, Tgkill},
    Entry{4283, SetThreadArea}, Entry{4309, Nothing},      Entry{4338, Prlimit64},
    Entry{4353, Getrandom},    Entry{4366, Statx},         Entry{4367, Rseq},
    Entry{4403, ClockGettime64},
};
// Call finds entries by binary search, so a new one must go in at its place by number, or the
// build stops here. Equal numbers would pass this test, and the first of them would be the one
// used.
static_assert(std::is_sorted(kCalls.begin(), kCalls.end(),
                             [](const Entry &x, const Entry &y) { return x.number < y.number; }));

}  // namespace

uint32_t LinuxCalls::Args::Stack(uint32_t offset) const {
    // o32 keeps 16 bytes at sp for the four register arguments, so the fifth is at offset 16 and
    // the sixth at 20. A word that cannot be read counts as 0.
    return machine->memory().Read32(machine->Reg(UC_MIPS_REG_SP) + offset).value_or(0);
}

void LinuxCalls::Call(Machine &machine) {
    const Args args{machine.Reg(UC_MIPS_REG_V0), machine.Reg(UC_MIPS_REG_A0), machine.Reg(UC_MIPS_REG_A1),
                    machine.Reg(UC_MIPS_REG_A2), machine.Reg(UC_MIPS_REG_A3), &machine};
    auto it = std::lower_bound(kCalls.begin(), kCalls.end(), args.number,
                               [](const Entry &e, uint32_t number) { return e.number < number; });
    Result result;
    if (it != kCalls.end() && it->number == args.number) {
        result = it->handler(args);
    } else {
        // The set remembers the numbers already noted, so a call repeated in a loop is reported
        // once but refused each time.
        if (refused_.insert(args.number).second)
            machine.Note("Linux call " + std::to_string(args.number) + " is not carried out: ENOSYS");
        result = Error(kENOSYS);
    }
    // The process or the run has ended, so there is no caller to give a result to.
    if (result.kind == Result::kNone) return;
    machine.SetReg(UC_MIPS_REG_V0, result.value);
    machine.SetReg(UC_MIPS_REG_A3, result.kind == Result::kError ? 1 : 0);
}
