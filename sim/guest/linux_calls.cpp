// zavi-sim: each Linux call the image makes, one function per call, found
// by number in a table.
#include "guest/linux_calls.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "guest/call_trace.h"
#include "support/error.h"
#include "guest/guest_abi.h"
#include "guest/guest_layout.h"

namespace {

using Args = LinuxCalls::Args;
using Result = LinuxCalls::Result;

constexpr uint32_t kPid = 1000;        // the guest's process id; thread k is 1000 + k
constexpr size_t kChunk = 64 * 1024;   // bytes copied between guest and host at a time
constexpr uint32_t kRlimInfinity = 0x7fffffff;  // o32's RLIM_INFINITY for getrlimit

Result Ok(uint32_t value) { return {Result::kValue, value}; }
Result Error(int32_t err) { return {Result::kError, static_cast<uint32_t>(err)}; }
Result None() { return {Result::kNone, 0}; }

GuestContext &Context(const Args &a) { return *a.context; }

// A buffer the call fills or reads: only where the guest holds it whole, for that use (the text, a read-only
// or PROT_NONE mapping are EFAULT for a write).
bool Put(const Args &a, uint32_t address, const void *bytes, size_t n) {
    return Context(a).Held(address, n, BufferUse::kWrite) && Context(a).Write(address, bytes, n);
}
bool Get(const Args &a, uint32_t address, void *bytes, size_t n) {
    return Context(a).Held(address, n, BufferUse::kRead) && Context(a).Read(address, bytes, n);
}
std::optional<uint32_t> Get32(const Args &a, uint32_t address) {
    if (!Context(a).Held(address, 4, BufferUse::kRead)) return std::nullopt;
    return Context(a).Read32(address);
}

// The guest's bytes to its standard output or error, in chunks.
int32_t Output(const Args &a, int32_t fd, uint32_t address, uint32_t bytes) {
    std::vector<uint8_t> chunk(std::min<size_t>(bytes, kChunk));
    for (uint64_t done = 0; done < bytes;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes - done, kChunk));
        if (!Context(a).Read(static_cast<uint32_t>(address + done), chunk.data(), n)) return kEFAULT;
        if (const int32_t err = Context(a).Output(fd, chunk.data(), n)) return err;
        done += n;
    }
    return 0;
}

// write(2); a range the guest does not hold whole is EFAULT before
// anything is written.
Result Write(const Args &a) {
    const int32_t fd = static_cast<int32_t>(a.a0);
    if (fd != 1 && fd != 2) return Error(kEBADF);
    if (!Context(a).Held(a.a1, a.a2, BufferUse::kRead)) return Error(kEFAULT);
    const int32_t err = Output(a, fd, a.a1, a.a2);
    return err ? Error(err) : Ok(a.a2);
}

// writev(2): every vector checked (the array held, each buffer held, the
// total within a signed size) before anything is written.
Result Writev(const Args &a) {
    const int32_t fd = static_cast<int32_t>(a.a0);
    if (fd != 1 && fd != 2) return Error(kEBADF);
    if (a.a2 > 1024) return Error(kEINVAL);  // IOV_MAX, and a negative count
    std::vector<std::pair<uint32_t, uint32_t>> vectors;
    uint64_t total = 0;
    for (uint32_t i = 0; i < a.a2; ++i) {
        const std::optional<uint32_t> base = Get32(a, a.a1 + 8 * i), len = Get32(a, a.a1 + 8 * i + 4);
        if (!base || !len || uint64_t{a.a1} + 8 * i + 8 > 0x100000000) return Error(kEFAULT);
        total += *len;
        if (total > 0x7fffffff) return Error(kEINVAL);
        vectors.push_back({*base, *len});
    }
    for (const auto &[base, len] : vectors)
        if (!Context(a).Held(base, len, BufferUse::kRead)) return Error(kEFAULT);
    for (const auto &[base, len] : vectors)
        if (const int32_t err = Output(a, fd, base, len)) return Error(err);
    return Ok(static_cast<uint32_t>(total));
}

// The calling processor's clock as seconds and nanoseconds (or
// microseconds).
void ClockValue(const Args &a, uint64_t *seconds, uint64_t *nanoseconds) {
    const uint64_t clock = Context(a).Clock(), mhz = Context(a).mhz();
    const uint64_t ns = clock / mhz * 1000 + clock % mhz * 1000 / mhz;
    *seconds = ns / 1000000000;
    *nanoseconds = ns % 1000000000;
}

Result Time(const Args &a, uint32_t address, bool wide, bool micro) {
    uint64_t seconds = 0, rest = 0;
    ClockValue(a, &seconds, &rest);
    uint8_t out[16] = {};
    if (wide) {
        StoreBig64(out, seconds);
        StoreBig64(out + 8, rest);
    } else {
        StoreBig32(out, static_cast<uint32_t>(seconds));
        StoreBig32(out + 4, static_cast<uint32_t>(micro ? rest / 1000 : rest));
    }
    return Put(a, address, out, wide ? 16 : 8) ? Ok(0) : Error(kEFAULT);
}

Result Exit(const Args &a) {  // this process (thread) ends
    Context(a).EndProcess(Context(a).current());
    return None();
}
Result ExitGroup(const Args &a) {
    Context(a).EndRun(static_cast<int>(a.a0 & 0xff));
    return None();
}
Result Read(const Args &) { return Error(kEBADF); }  // the guest has no input
Result Close(const Args &) { return Ok(0); }
Result Brk(const Args &a) { return Ok(Context(a).Brk(a.a0)); }

Result Mmap(const Args &a) {  // mmap (offset in bytes) and mmap2 (in pages): anonymous mappings only
    const uint32_t flags = a.a3;
    const int32_t fd = static_cast<int32_t>(a.Stack(16));
    if (!(flags & 0x800) && fd != -1) return Error(kENODEV);
    uint32_t at = 0;
    const int32_t err = Context(a).Mmap(a.a0, a.a1, (flags & 0x10) != 0, a.a2, &at);
    return err ? Error(err) : Ok(at);
}
Result Mprotect(const Args &a) {
    const int32_t err = Context(a).Protect(a.a0, a.a1, a.a2);
    return err ? Error(err) : Ok(0);
}
Result Munmap(const Args &a) {
    const int32_t err = Context(a).Munmap(a.a0, a.a1);
    return err ? Error(err) : Ok(0);
}
Result Nothing(const Args &) { return Ok(0); }  // madvise, signal handlers and masks, robust list
Result SetThreadArea(const Args &a) {
    Context(a).SetReg(UC_MIPS_REG_CP0_USERLOCAL, a.a0);
    return Ok(0);
}
Result Gettid(const Args &a) { return Ok(kPid + static_cast<uint32_t>(Context(a).current())); }
Result Getpid(const Args &) { return Ok(kPid); }
Result Ioctl(const Args &) { return Error(kENOTTY); }  // no terminal
Result Readlink(const Args &) { return Error(kENOENT); }  // no /proc
Result Rseq(const Args &) { return Error(kENOSYS); }  // glibc goes on without it
// Either pointer may be null, as Linux allows; the time zone is UTC.
Result Gettimeofday(const Args &a) {
    if (a.a0)
        if (const Result r = Time(a, a.a0, false, true); r.kind == Result::kError) return r;
    const uint8_t zone[8] = {};
    if (a.a1 && !Put(a, a.a1, zone, sizeof zone)) return Error(kEFAULT);
    return Ok(0);
}
Result ClockGettime(const Args &a) { return Time(a, a.a1, false, false); }
Result ClockGettime64(const Args &a) { return Time(a, a.a1, true, false); }

Result Getrlimit(const Args &a) {
    uint8_t out[8];
    StoreBig32(out, a.a0 == 3 ? kMainStackBytes : kRlimInfinity);  // RLIMIT_STACK is 3
    StoreBig32(out + 4, kRlimInfinity);
    return Put(a, a.a1, out, sizeof out) ? Ok(0) : Error(kEFAULT);
}
Result Prlimit64(const Args &a) {  // (pid, resource, new, old)
    if (a.a3) {
        uint8_t out[16];
        StoreBig64(out, a.a1 == 3 ? kMainStackBytes : ~uint64_t{0});
        StoreBig64(out + 8, ~uint64_t{0});
        if (!Put(a, a.a3, out, sizeof out)) return Error(kEFAULT);
    }
    return Ok(0);
}

// The same bytes in every run; at most what Linux gives in one call.
Result Getrandom(const Args &a) {
    const uint32_t bytes = std::min<uint32_t>(a.a1, 33554431);
    if (!Context(a).Held(a.a0, bytes, BufferUse::kWrite)) return Error(kEFAULT);
    std::vector<uint8_t> chunk(std::min<size_t>(bytes, kChunk));
    for (uint32_t done = 0; done < bytes;) {
        const uint32_t n = std::min<uint32_t>(bytes - done, static_cast<uint32_t>(kChunk));
        for (uint32_t i = 0; i < n; ++i) chunk[i] = static_cast<uint8_t>((done + i) * 131 + 7);
        if (!Context(a).Write(a.a0 + done, chunk.data(), n)) return Error(kEFAULT);
        done += n;
    }
    return Ok(bytes);
}

Result SchedGetaffinity(const Args &a) {  // the processors the guest is told of
    const int32_t cpus = Context(a).guest_cpus();
    const uint32_t words = static_cast<uint32_t>((cpus + 31) / 32);
    if (a.a1 < 4 * words) return Error(kEINVAL);
    std::vector<uint8_t> out(4 * words, 0);
    for (int32_t c = 0; c < cpus; ++c) {
        uint8_t &byte = out[static_cast<size_t>(4 * (c / 32) + 3 - (c % 32) / 8)];
        byte = static_cast<uint8_t>(byte | (1u << (c % 8)));
    }
    return Put(a, a.a2, out.data(), out.size()) ? Ok(4 * words) : Error(kEFAULT);
}

Result Statx(const Args &a) {  // standard input, output and error are pipes
    uint8_t path = 0;
    if (!Get(a, a.a1, &path, 1)) return Error(kEFAULT);
    if (a.a0 > 2) return Error(kEBADF);
    if (path != 0) return Error(kENOENT);
    uint8_t out[256] = {};
    StoreBig32(out, 0x7ff);       // the basic fields
    StoreBig32(out + 4, 4096);    // block size
    StoreBig32(out + 16, 1);      // links
    out[28] = 0x11;          // S_IFIFO | 0600
    out[29] = 0x80;
    return Put(a, a.Stack(16), out, sizeof out) ? Ok(0) : Error(kEFAULT);
}

Result Yield(const Args &a) {
    Context(a).CountYield();
    Context(a).RequestSwitch();
    return Ok(0);
}

Result Futex(const Args &a) {  // a wait is a yield that wakes at once (callers look again)
    const uint32_t op = a.a1 & 0x7f;
    if (op != 0 && op != 9) return Ok(0);
    if (a.a0 & 3) return Error(kEINVAL);  // a futex is an aligned word
    const std::optional<uint32_t> word = Get32(a, a.a0);
    if (!word) return Error(kEFAULT);
    if (*word != a.a2) return Error(kEAGAIN);
    return Yield(a);
}

// MIPS numbers its signals its own way: SIGCHLD 18, SIGWINCH 20, SIGURG 21
// and SIGCONT 25 are ignored by default, and SIGSTOP 23, SIGTSTP 24,
// SIGTTIN 26 and SIGTTOU 27 stop the process.
constexpr uint32_t kLastSignal = 127;  // MIPS Linux has 128, but a wait status cannot carry the 128th
bool IgnoredByDefault(uint32_t signal) { return signal == 18 || signal == 20 || signal == 21 || signal == 25; }
bool Stops(uint32_t signal) { return signal == 23 || signal == 24 || signal == 26 || signal == 27; }

// Signal 0 only asks whether the process or thread exists; a signal out of
// range is EINVAL; one ignored by default does nothing; a stop has nobody
// to continue the program, and ends the simulation with an error; any
// other ends the run, as the default action of the signals a program sends
// itself does.
Result Signal(const Args &a, bool target_ok, uint32_t signal) {
    if (!target_ok) return Error(kESRCH);
    if (signal > kLastSignal) return Error(kEINVAL);
    if (signal == 0 || IgnoredByDefault(signal)) return Ok(0);
    const std::string who = "process " + std::to_string(Context(a).current());
    if (Stops(signal))
        throw SimError(who + ": stopped by signal " + std::to_string(signal) + ", which nothing can continue here");
    Context(a).Note(who + ": killed by signal " + std::to_string(signal));
    Context(a).EndRun(static_cast<int>(128 + signal));
    return None();
}
Result Kill(const Args &a) {
    const int32_t pid = static_cast<int32_t>(a.a0);
    return Signal(a, pid == static_cast<int32_t>(kPid) || pid == 0 || pid == -1, a.a1);
}
Result Tgkill(const Args &a) {
    const int64_t thread = int64_t{a.a1} - kPid;
    return Signal(a, a.a0 == kPid && Context(a).IsLive(thread), a.a2);
}

struct Entry {
    uint32_t number;
    const char *name;
    const char *arguments;  // their kinds, for the trace (call_trace.h)
    char result;            // the kind of the result
    LinuxCalls::Handler handler;
};

// o32 numbers.
constexpr std::array kCalls = {
    Entry{4001, "exit", "d", 'd', Exit},
    Entry{4003, "read", "dpu", 'd', Read},
    Entry{4004, "write", "dpu", 'd', Write},
    Entry{4006, "close", "d", 'd', Close},
    Entry{4020, "getpid", "", 'd', Getpid},
    Entry{4037, "kill", "dd", 'd', Kill},
    Entry{4045, "brk", "p", 'x', Brk},
    Entry{4054, "ioctl", "dxp", 'd', Ioctl},
    Entry{4076, "getrlimit", "dp", 'd', Getrlimit},
    Entry{4078, "gettimeofday", "pp", 'd', Gettimeofday},
    Entry{4085, "readlink", "ppu", 'd', Readlink},
    Entry{4090, "mmap", "pxxxdx", 'x', Mmap},
    Entry{4091, "munmap", "pu", 'd', Munmap},
    Entry{4125, "mprotect", "pux", 'd', Mprotect},
    Entry{4146, "writev", "dpd", 'd', Writev},
    Entry{4162, "sched_yield", "", 'd', Yield},
    Entry{4194, "rt_sigaction", "dppu", 'd', Nothing},
    Entry{4195, "rt_sigprocmask", "dppu", 'd', Nothing},
    Entry{4210, "mmap2", "pxxxdx", 'x', Mmap},
    Entry{4218, "madvise", "pud", 'd', Nothing},
    Entry{4222, "gettid", "", 'd', Gettid},
    Entry{4238, "futex", "pddp", 'd', Futex},
    Entry{4240, "sched_getaffinity", "dup", 'd', SchedGetaffinity},
    Entry{4246, "exit_group", "d", 'd', ExitGroup},
    Entry{4252, "set_tid_address", "p", 'd', Gettid},
    Entry{4263, "clock_gettime", "dp", 'd', ClockGettime},
    Entry{4266, "tgkill", "ddd", 'd', Tgkill},
    Entry{4283, "set_thread_area", "p", 'd', SetThreadArea},
    Entry{4309, "set_robust_list", "pu", 'd', Nothing},
    Entry{4338, "prlimit64", "ddpp", 'd', Prlimit64},
    Entry{4353, "getrandom", "pux", 'd', Getrandom},
    Entry{4366, "statx", "dpxxp", 'd', Statx},
    Entry{4367, "rseq", "puxx", 'd', Rseq},
    Entry{4403, "clock_gettime64", "dp", 'd', ClockGettime64},
};
static_assert(std::is_sorted(kCalls.begin(), kCalls.end(),
                             [](const Entry &x, const Entry &y) { return x.number < y.number; }));

const Entry *Find(uint32_t number) {
    auto it = std::lower_bound(kCalls.begin(), kCalls.end(), number,
                               [](const Entry &e, uint32_t n) { return e.number < n; });
    return it != kCalls.end() && it->number == number ? &*it : nullptr;
}

}  // namespace

uint32_t LinuxCalls::Args::Stack(uint32_t offset) const {
    return context->Read32(context->Reg(UC_MIPS_REG_SP) + offset).value_or(0);
}

const char *LinuxCalls::Name(uint32_t number) {
    const Entry *e = Find(number);
    return e ? e->name : nullptr;
}

void LinuxCalls::Call(GuestContext &context) {
    const Args args{context.Reg(UC_MIPS_REG_V0), context.Reg(UC_MIPS_REG_A0), context.Reg(UC_MIPS_REG_A1),
                    context.Reg(UC_MIPS_REG_A2), context.Reg(UC_MIPS_REG_A3), &context};
    const Entry *entry = Find(args.number);
    // What the trace shows of the call, taken before it changes anything.
    std::string call;
    if (context.TracingCalls()) {
        const uint32_t values[] = {args.a0, args.a1, args.a2, args.a3, args.Stack(16), args.Stack(20)};
        const std::string unknown = "linux_call_" + std::to_string(args.number);
        call = entry ? CallText(entry->name, entry->arguments, values) : CallText(unknown.c_str(), "xxxx", values);
    }
    const int32_t self = context.current();
    Result result;
    if (entry) {
        result = entry->handler(args);
    } else {
        // Each distinct call named once, the first few of them: a guest
        // that tries every number would fill the disk.
        if (refused_.size() < kNamedRefusals) {
            if (refused_.insert(args.number).second)
                context.Note("Linux call " + std::to_string(args.number) + " is not carried out: ENOSYS");
        } else if (!refused_.count(args.number) && !refusals_unnamed_) {
            refusals_unnamed_ = true;
            context.Note("further Linux calls that are not carried out (ENOSYS) are not named");
        }
        result = Error(kENOSYS);
    }
    if (context.TracingCalls())
        context.Note(TraceLine(self, call,
                               result.kind == Result::kNone    ? "?"
                               : result.kind == Result::kError ? ErrnoText(static_cast<int32_t>(result.value))
                                                               : ValueText(entry->result, result.value)));
    if (result.kind == Result::kNone) return;
    context.SetReg(UC_MIPS_REG_V0, result.value);
    context.SetReg(UC_MIPS_REG_A3, result.kind == Result::kError ? 1 : 0);
}
