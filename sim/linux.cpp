// The Linux calls of a static glibc image (o32: the number in v0, the
// arguments in a0-a3 and at sp+16 and sp+20; the result in v0 with a3 = 0,
// or a positive errno in v0 with a3 = 1), the initial stack of the main
// process and the thread area of a started one. Time is simulated: a
// process reads its own processor's clock.
#include <string.h>
#include <unistd.h>

#include <set>

#include "sim.h"

namespace {

constexpr uint32_t kStackTop = 0x7f800000u, kStackBytes = 8u << 20;
constexpr uint32_t kTlsOffset = 0x7000;  // MIPS: tp lies this far past the start of the TLS block
constexpr uint32_t kThreadRecord = 0x8000;  // glibc's thread record and control block, below the TLS block

void Ok(uint32_t value) {
    SetReg(UC_MIPS_REG_V0, value);
    SetReg(UC_MIPS_REG_A3, 0);
}
void Error(int32_t err) {
    SetReg(UC_MIPS_REG_V0, static_cast<uint32_t>(err));
    SetReg(UC_MIPS_REG_A3, 1);
}

void Put32(std::vector<unsigned char> &out, size_t at, uint32_t v) {
    for (int b = 0; b < 4; ++b) out[at + b] = static_cast<unsigned char>(v >> (24 - 8 * b));
}
void Put64(std::vector<unsigned char> &out, size_t at, uint64_t v) {
    Put32(out, at, static_cast<uint32_t>(v >> 32));
    Put32(out, at + 4, static_cast<uint32_t>(v));
}

bool TryRead(uint32_t address, void *out, size_t bytes) {
    return bytes == 0 || uc_mem_read(uc, address, out, bytes) == UC_ERR_OK;
}
// A big-endian word of the guest, or false where nothing is mapped.
bool TryRead32(uint32_t address, uint32_t *value) {
    unsigned char b[4];
    if (!TryRead(address, b, 4)) return false;
    *value = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    return true;
}

bool TryWrite(uint32_t address, const std::vector<unsigned char> &bytes) {
    return bytes.empty() || uc_mem_write(uc, address, bytes.data(), bytes.size()) == UC_ERR_OK;
}

// write(2) to the simulator's own stdout or stderr, all of it.
int32_t Output(int32_t fd, uint32_t address, uint32_t bytes, uint32_t *written) {
    if (fd != 1 && fd != 2) return kEBADF;
    std::vector<unsigned char> data(bytes);
    if (!TryRead(address, data.data(), bytes)) return kEFAULT;
    size_t done = 0;
    while (done < bytes) {
        const ssize_t w = write(fd, data.data() + done, bytes - done);
        if (w <= 0) return kEIO;
        done += static_cast<size_t>(w);
    }
    *written = bytes;
    return 0;
}

void Time(uint32_t address, bool wide, bool micro) {
    const uint64_t ns = processes[current].clock * 1000 / options.mhz;
    std::vector<unsigned char> out(wide ? 16 : 8, 0);
    const uint64_t seconds = ns / 1000000000, rest = ns % 1000000000;
    if (wide) {
        Put64(out, 0, seconds);
        Put64(out, 8, rest);
    } else {
        Put32(out, 0, static_cast<uint32_t>(seconds));
        Put32(out, 4, static_cast<uint32_t>(micro ? rest / 1000 : rest));
    }
    TryWrite(address, out) ? Ok(0) : Error(kEFAULT);
}

std::set<uint32_t> named;  // calls refused with ENOSYS, each named once

}  // namespace

uint64_t SimulatedMicroseconds(const Process &p) {
    return ((p.reported_clock ? p.reported_clock : p.clock) - p.stretch_start) / options.mhz;
}

void Syscall(void) {
    const uint32_t number = Reg(UC_MIPS_REG_V0);
    const uint32_t a0 = Reg(UC_MIPS_REG_A0), a1 = Reg(UC_MIPS_REG_A1), a2 = Reg(UC_MIPS_REG_A2),
                   a3 = Reg(UC_MIPS_REG_A3);
    const uint32_t sp = Reg(UC_MIPS_REG_SP);
    auto stack_arg = [sp](uint32_t at) {
        uint32_t value = 0;
        TryRead32(sp + at, &value);
        return value;
    };
    Process &self = processes[current];
    switch (number) {
        case 4001:  // exit: this process (thread) ends
            EndProcess(self.id);
            RequestSwitch();
            return;
        case 4246:  // exit_group
            EndRun(static_cast<int>(a0 & 0xff));
            return;
        case 4003: Error(kEBADF); return;  // read: the guest has no input
        case 4004: {                       // write
            uint32_t written = 0;
            const int32_t err = Output(static_cast<int32_t>(a0), a1, a2, &written);
            err ? Error(err) : Ok(written);
            return;
        }
        case 4146: {  // writev
            uint32_t total = 0;
            for (uint32_t i = 0; i < a2; ++i) {
                uint32_t base = 0, len = 0;
                if (!TryRead32(a1 + 8 * i, &base) || !TryRead32(a1 + 8 * i + 4, &len)) return Error(kEFAULT);
                uint32_t written = 0;
                if (const int32_t err = Output(static_cast<int32_t>(a0), base, len, &written)) return Error(err);
                total += written;
            }
            Ok(total);
            return;
        }
        case 4006: Ok(0); return;  // close
        case 4045: Ok(Brk(a0)); return;
        case 4090:    // mmap (offset in bytes)
        case 4210: {  // mmap2 (offset in pages)
            const uint32_t flags = a3;
            const int32_t fd = static_cast<int32_t>(stack_arg(16));
            if (!(flags & 0x800) && fd != -1) return Error(kENODEV);  // anonymous mappings only
            uint32_t at = 0;
            const int32_t err = Mmap(a0, a1, (flags & 0x10) != 0, &at);
            err ? Error(err) : Ok(at);
            return;
        }
        case 4091: {  // munmap
            const int32_t err = Munmap(a0, a1);
            err ? Error(err) : Ok(0);
            return;
        }
        case 4125: case 4218: case 4194: case 4195: case 4309: Ok(0); return;  // mprotect, madvise, signals, robust list
        case 4283: SetReg(UC_MIPS_REG_CP0_USERLOCAL, a0); Ok(0); return;      // set_thread_area
        case 4252: case 4222: Ok(1000 + static_cast<uint32_t>(self.id)); return;  // set_tid_address, gettid
        case 4020: Ok(1000); return;                                          // getpid
        case 4054: Error(kENOTTY); return;                                     // ioctl: no terminal
        case 4085: Error(kENOENT); return;                                     // readlink: no /proc
        case 4367: Error(kENOSYS); return;                                     // rseq: glibc goes on without it
        case 4078: Time(a0, false, true); return;                             // gettimeofday
        case 4263: Time(a1, false, false); return;                            // clock_gettime
        case 4403: Time(a1, true, false); return;                             // clock_gettime64
        case 4076: {                                                          // getrlimit
            std::vector<unsigned char> out(8);
            Put32(out, 0, a0 == 3 ? kStackBytes : 0xffffffffu);
            Put32(out, 4, 0xffffffffu);
            TryWrite(a1, out) ? Ok(0) : Error(kEFAULT);
            return;
        }
        case 4338: {  // prlimit64(pid, resource, new, old)
            if (a3) {
                std::vector<unsigned char> out(16);
                Put64(out, 0, a1 == 3 ? kStackBytes : ~uint64_t{0});
                Put64(out, 8, ~uint64_t{0});
                if (!TryWrite(a3, out)) return Error(kEFAULT);
            }
            Ok(0);
            return;
        }
        case 4353: {  // getrandom: the same bytes in every run
            std::vector<unsigned char> out(a1);
            for (uint32_t i = 0; i < a1; ++i) out[i] = static_cast<unsigned char>(i * 131 + 7);
            TryWrite(a0, out) ? Ok(a1) : Error(kEFAULT);
            return;
        }
        case 4240: {  // sched_getaffinity: the processors the guest is told of
            const uint32_t words = static_cast<uint32_t>((options.cpus + 31) / 32);
            if (a1 < 4 * words) return Error(kEINVAL);
            std::vector<unsigned char> out(4 * words, 0);
            for (int32_t c = 0; c < options.cpus; ++c) {
                unsigned char &byte = out[static_cast<size_t>(4 * (c / 32) + 3 - (c % 32) / 8)];
                byte = static_cast<unsigned char>(byte | (1u << (c % 8)));
            }
            TryWrite(a2, out) ? Ok(4 * words) : Error(kEFAULT);
            return;
        }
        case 4366: {  // statx: standard input, output and error are pipes
            char path[2] = {};
            TryRead(a1, path, 1);
            const uint32_t buffer = stack_arg(16);
            if (path[0] != 0 || a0 > 2) return Error(a0 > 2 ? kEBADF : kENOENT);
            std::vector<unsigned char> out(256, 0);
            Put32(out, 0, 0x7ff);  // the basic fields
            Put32(out, 4, 4096);   // block size
            Put32(out, 16, 1);     // links
            out[28] = 0x11;        // S_IFIFO | 0600
            out[29] = 0x80;
            TryWrite(buffer, out) ? Ok(0) : Error(kEFAULT);
            return;
        }
        case 4238: {  // futex: a wait is a yield that wakes at once (callers look again)
            const uint32_t op = a1 & 0x7f;
            if (op == 0 || op == 9) {
                uint32_t word = 0;
                if (!TryRead32(a0, &word)) return Error(kEFAULT);
                if (word != a2) return Error(kEAGAIN);
                ++self.counts.yields;
                Ok(0);
                RequestSwitch();
                return;
            }
            Ok(0);
            return;
        }
        case 4162: ++self.counts.yields; Ok(0); RequestSwitch(); return;  // sched_yield
        case 4037: case 4266: {                                          // kill, tgkill: the run ends
            const uint32_t signal = number == 4037 ? a1 : a2;
            Note("process %d: killed by signal %u", self.id, signal);
            EndRun(static_cast<int>(128 + signal));
            return;
        }
        default:
            if (named.insert(number).second) Note("Linux call %u is not carried out: ENOSYS", number);
            Error(kENOSYS);
            return;
    }
}

void SetUpMainStack(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    MapFixed(kStackTop - kStackBytes, kStackBytes);
    uint32_t top = kStackTop;
    auto push_string = [&top](const std::string &s) {
        top -= static_cast<uint32_t>(s.size() + 1);
        WriteBytes(top, s.c_str(), s.size() + 1);
        return top;
    };
    const uint32_t execfn = push_string(argv[0]);
    const uint32_t platform = push_string("mips");
    std::vector<uint32_t> argp, envp;
    for (const std::string &a : argv) argp.push_back(push_string(a));
    for (const std::string &e : env) envp.push_back(push_string(e));
    top -= 16;
    const uint32_t random = top;
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(0x5a + 17 * i);
    WriteBytes(random, bytes, 16);
    const uint32_t auxv[][2] = {{3, image.phdr},  {4, image.phent}, {5, image.phnum}, {6, 4096}, {7, 0},
                                {8, 0},           {9, image.entry}, {11, 0},          {12, 0},   {13, 0},
                                {14, 0},          {15, platform},   {16, 0},          {17, 100}, {23, 0},
                                {25, random},     {31, execfn},     {0, 0}};
    std::vector<uint32_t> words;
    words.push_back(static_cast<uint32_t>(argv.size()));
    words.insert(words.end(), argp.begin(), argp.end());
    words.push_back(0);
    words.insert(words.end(), envp.begin(), envp.end());
    words.push_back(0);
    for (const auto &pair : auxv) words.insert(words.end(), {pair[0], pair[1]});
    top = (top - 4 * static_cast<uint32_t>(words.size())) & ~15u;
    for (size_t i = 0; i < words.size(); ++i) Write32(top + 4 * static_cast<uint32_t>(i), words[i]);
    SetReg(UC_MIPS_REG_SP, top);
    SetReg(UC_MIPS_REG_T9, image.entry);
    SetReg(UC_MIPS_REG_V0, 0);  // no function for the program to register at its exit
    SetReg(UC_MIPS_REG_RA, 0);
}

uint32_t NewThreadArea(void) {
    const uint32_t align = image.tls_align ? image.tls_align : 8;
    const uint32_t bytes = kThreadRecord + image.tls_memsz + align + 4096;
    const uint32_t region = AllocateRegion(bytes);
    const uint32_t tls = (region + kThreadRecord + align - 1) & ~(align - 1);
    if (image.tls_filesz) {
        std::vector<unsigned char> init(image.tls_filesz);
        ReadBytes(image.tls_image, init.data(), init.size());
        WriteBytes(tls, init.data(), init.size());
    }
    return tls + kTlsOffset;
}
