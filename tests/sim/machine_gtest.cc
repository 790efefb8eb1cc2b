// The machine on the host, over images the test writes: a few instructions
// each, so that the run loop's ends (the program's exit, a fault on the main
// stack's guard page, a livelock, the instruction bound, an image the
// machine cannot lay out) are proved without the cross compiler.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <new>
#include <string>
#include <vector>

#include "elf_builder.h"
#include "support/error.h"
#include "machine/machine.h"
#include "mips_asm.h"
#include "guest/services.h"

// Allocations fail on request: while fail_from is set, each of that many bytes or more throws std::bad_alloc (or
// is null, asked without exceptions), as under a bound of the address space (the engine's own allocations are
// not the C++ library's). Every form that pairs with the plain delete is replaced, so each pair is malloc's.
size_t fail_from = 0;

void *operator new(size_t bytes, const std::nothrow_t &) noexcept {
    return fail_from && bytes >= fail_from ? nullptr : malloc(bytes ? bytes : 1);
}
void *operator new(size_t bytes) {
    if (void *p = operator new(bytes, std::nothrow)) return p;
    throw std::bad_alloc();
}
// GCC takes the pair of these for a mismatch wherever it sees both ends inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
#pragma GCC diagnostic pop

namespace {

constexpr uint32_t kNop = 0, kSyscall = 0x0000000c, kBranchToItself = 0x1000ffff;

ElfImage ImageOf(const std::vector<uint32_t> &code, const std::string &entry_name, uint32_t at = 0x400000) {
    elf_builder::Image image;
    image.entry = at;
    image.segments.push_back({at, elf_builder::Words(code), 0, PF_R | PF_X, PT_LOAD});
    image.symbols = {{entry_name, at, static_cast<uint32_t>(4 * code.size())}};
    return ElfImage::Parse(image.Build().bytes);
}

SimOptions Options() {
    SimOptions options;
    options.arguments = {"t"};
    options.image = options.arguments[0];
    return options;
}

// What Run ends with: its status, or the SimError's message.
std::string Outcome(const std::vector<uint32_t> &code, const std::string &entry_name, SimOptions options = Options(),
                    uint32_t at = 0x400000) {
    try {
        Machine machine(options, ImageOf(code, entry_name, at), {});
        std::string status = "status ";
        return status.append(std::to_string(machine.Run()));
    } catch (const SimError &e) {
        return e.what();
    }
}

TEST(Machine, TheProgramsExitGroupEndsTheRunWithItsStatus) {
    // li a0, 7; li v0, 4246 (exit_group); syscall
    EXPECT_EQ(Outcome({0x24040007, 0x24021096, kSyscall, kNop}, "main"), "status 7");
}

TEST(Machine, AStoreToTheGuardPageBelowMainsStackIsAStackOverflow) {
    // lui t0, 0x7f00 (the stack's lowest byte); sw zero, -4(t0)
    const std::string outcome = Outcome({0x3c087f00, 0xad00fffc, kNop, kNop}, "main");
    EXPECT_EQ(outcome.rfind("process 0: stack overflow (a store to its guard page at 0x7efffffc", 0), 0u) << outcome;
}

TEST(Machine, EveryRunnableProcessSpinningInTheRunTimeIsALivelock) {
    SimOptions options = Options();
    options.livelock_cycles = 1000;
    options.quantum = 100;
    EXPECT_EQ(Outcome({kBranchToItself, kNop}, "zavi_spin", options).rfind(
                  "no process has executed outside the run-time for 1000 cycles", 0),
              0u);
    // The program's own code spinning is no livelock: only the bound ends it.
    options.max_instructions = 5000;
    EXPECT_EQ(Outcome({kBranchToItself, kNop}, "main", options),
              "more than 5000 instructions executed (--max-instructions): stopped");
}

// What Linux runs in user mode: coprocessor 0 (mfc0, mtc0, the TLB's, eret, wait, di, ei) and cache are
// privileged there, a SIGILL; the engine runs in kernel mode and would carry them out (wait halts it).
TEST(Machine, APrivilegedInstructionInUserCodeIsAReservedInstructionFault) {
    const struct {
        const char *name;
        uint32_t word;
    } rows[] = {
        {"mfc0 t0, Status", 0x40086000}, {"mtc0 t0, Status", 0x40886000}, {"tlbwr", 0x42000006},
        {"tlbwi", 0x42000002},           {"tlbp", 0x42000008},            {"eret", 0x42000018},
        {"wait", 0x42000020},            {"di", 0x41606000},              {"ei", 0x41606020},
        {"cache 0, 0(t0)", 0xbd000000},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // li t0, 0x400000; the instruction; exit_group(0)
        const std::string outcome =
            Outcome({0x3c080040, 0x24040000, row.word, 0x24021096, kSyscall, kNop}, "main");
        EXPECT_EQ(outcome, "process 0: a reserved instruction at pc 0x00400008 (main+0x8): user code may not run "
                           "coprocessor 0's instructions or cache (Linux: SIGILL)");
        // Outside the text too: mmap2 a page (the first lies at 0x20000000), store the word and a return there,
        // call it.
        using namespace mips;
        const std::vector<uint32_t> mapped = {
            addiu(a0, zero, 0), ori(a1, zero, 4096), addiu(a2, zero, 7), ori(a3, zero, 0x802),
            addiu(t0, zero, -1), sw(t0, 16, sp), sw(zero, 20, sp), ori(v0, zero, 4210), kSyscall,
            lui(t1, row.word >> 16), ori(t1, t1, row.word & 0xffff), sw(t1, 0, v0),
            lui(t1, 0x03e0), ori(t1, t1, 0x0008), sw(t1, 4, v0), sw(zero, 8, v0),
            R(v0, 0, ra, 0, 9), nop,  // jalr v0
            addiu(a0, zero, 0), ori(v0, zero, 4246), kSyscall, nop};
        EXPECT_EQ(Outcome(mapped, "main"), "process 0: a reserved instruction at pc 0x20000000 (no function): user "
                                           "code may not run coprocessor 0's instructions or cache (Linux: SIGILL)");
    }
}

// Two processes: main starts one, then in each round calls zavi_self (a
// service), looks whether the other has set the flag and works about 300
// cycles; its status is the round in which it saw the flag, 255 if none
// did. The other sets the flag and returns.
// With a core (an L1 and a memory of 50 cycles under it), the clocks the processes end at follow the status.
std::string QuantumProbe(uint64_t quantum, bool fast_forward, bool core = false) {
    using namespace mips;
    constexpr uint32_t kAt = 0x400000, kData = 0x410000;
    // Word indices of the labels.
    constexpr int32_t kLoop = 6, kBurn = 14, kDone = 22, kChild = 26, kSpawn = 31, kSelf = 33;
    const std::vector<uint32_t> code = {
        lui(a0, kAt >> 16), ori(a0, a0, (kAt & 0xffff) + 4 * kChild), or_(a1, zero, zero),
        jal(kAt + 4 * kSpawn), nop, or_(s0, zero, zero),
        // loop:
        jal(kAt + 4 * kSelf), nop, lui(t0, kData >> 16), lw(t1, 0, t0), bne(t1, zero, kDone - 11), nop,
        addiu(s0, s0, 1), addiu(t2, zero, 100),
        // burn:
        addiu(t2, t2, -1), bne(t2, zero, kBurn - 16), nop, addiu(t0, zero, 255), beq(s0, t0, kDone - 19), nop,
        beq(zero, zero, kLoop - 21), nop,
        // done: exit_group(rounds)
        or_(a0, s0, zero), addiu(v0, zero, 4246), kSyscall, nop,
        // child: the flag, then back to its end
        lui(t0, kData >> 16), addiu(t1, zero, 1), sw(t1, 0, t0), jr(ra), nop,
        jr(ra), nop,  // zavi_spawn, zavi_self: carried out by the simulator
        jr(ra), nop,
    };
    elf_builder::Image image;
    image.entry = kAt;
    image.segments.push_back({kAt, elf_builder::Words(code), 0, PF_R | PF_X, PT_LOAD});
    image.segments.push_back({kData, elf_builder::Words({0}), 0, PF_R | PF_W, PT_LOAD});
    image.symbols = {{"main", kAt, 4 * kChild}, {"child", kAt + 4 * kChild, 20},
                     {"zavi_spawn", kAt + 4 * kSpawn, 8}, {"zavi_self", kAt + 4 * kSelf, 8}};
    SimOptions options = Options();
    options.quantum = quantum;
    options.fast_forward = fast_forward;
    if (core) {
        options.machine.memory.l1.emplace();
        options.machine.memory.l1->geometry = CacheGeometry::Parse("32K:64:8");
        options.machine.memory.memory_cycles = 50;
        options.machine.core.emplace();
        options.machine.core->width = 4;
        options.machine.core->window = 64;
        options.machine.core->outstanding_misses = 4;
        options.machine.core->store_buffer = 4;
    }
    try {
        Machine machine(options, ElfImage::Parse(image.Build().bytes), {});
        std::string outcome = "status " + std::to_string(machine.Run());
        if (core)
            for (const uint64_t clock : machine.Clocks()) outcome.append(" ").append(std::to_string(clock));
        return outcome;
    } catch (const SimError &e) {
        return e.what();
    }
}

TEST(Machine, AProcessCallingAServiceEveryRoundStillLetsTheOtherRunWithinAQuantum) {
    // A round is about 310 cycles: the other process runs once main has used one quantum.
    EXPECT_EQ(QuantumProbe(1000, true), "status 4");
    EXPECT_EQ(QuantumProbe(10000, true), "status 32");
    // The loop of main's work is fast-forwarded or not: the same rounds.
    EXPECT_EQ(QuantumProbe(1000, false), "status 4");
    EXPECT_EQ(QuantumProbe(10000, false), "status 32");
}

TEST(Machine, WithACoreTheFastForwardEndsEveryProcessAtTheSameCycle) {
    for (const uint64_t quantum : {1000, 10000}) {
        const std::string fast = QuantumProbe(quantum, true, true);
        EXPECT_EQ(fast, QuantumProbe(quantum, false, true)) << "quantum " << quantum;
        // The core does main's rounds faster than one instruction a cycle: it sees the flag later.
        EXPECT_NE(fast.substr(0, fast.find(' ', 7)), QuantumProbe(quantum, true)) << fast;
    }
}

// An ll/sc pair is one load and one store, in the block's figures and in the cache's references.
TEST(Machine, LoadLinkedAndStoreConditionalAreOneReferenceEach) {
    using namespace mips;
    constexpr uint32_t kAt = 0x400000, kData = 0x410000;
    const std::vector<uint32_t> code = {lui(t0, kData >> 16), I(48, t0, t1, 0), addiu(t1, t1, 1), I(56, t0, t1, 0),
                                        addiu(a0, zero, 0), addiu(v0, zero, 4246), kSyscall, nop};
    elf_builder::Image image;
    image.entry = kAt;
    image.segments.push_back({kAt, elf_builder::Words(code), 0, PF_R | PF_X, PT_LOAD});
    image.segments.push_back({kData, elf_builder::Words({0}), 0, PF_R | PF_W, PT_LOAD});
    image.symbols = {{"main", kAt, 4 * static_cast<uint32_t>(code.size())}};
    SimOptions options = Options();
    options.machine.memory.l1.emplace();
    options.machine.memory.l1->geometry = CacheGeometry::Parse("32K:64:8");
    Machine machine(options, ElfImage::Parse(image.Build().bytes), {});
    ASSERT_EQ(machine.Run(), 0);
    const ReportInput report = machine.Report();
    const ProcessFigures &f = *report.processes.at(0).figures;
    EXPECT_EQ(f.counts.loads, 1u);
    EXPECT_EQ(f.counts.stores, 1u);
    uint64_t references = 0;
    for (const CacheCounts &c : f.cache) references += c.references;
    EXPECT_EQ(references, 2u);
}

TEST(Machine, AnImageTheMachineCannotLayOutIsRefusedAndNothingLeaks) {
    // Below the lowest page a guest may map (under AddressSanitizer the
    // leak check proves the engine closed on the way out).
    const std::string outcome = Outcome({0x24040007, 0x24021096, kSyscall, kNop}, "main", Options(), 0x1000);
    EXPECT_EQ(outcome.rfind("status", 0), std::string::npos) << outcome;
}

TEST(Machine, ServiceCallsYieldsAndMemfencesAreNotCountedOnceCountingHasStopped) {
    // main: zavi_yield(), zavi_finish(); exit(), which the finish runs:
    // zavi_yield(), zavi_memfence(), sched_yield, exit_group(0). Only
    // main's yield and the finish are the reported stretch's.
    constexpr uint32_t kYield = 0x400100, kFinish = 0x400110, kMemfence = 0x400120, kExit = 0x400200;
    const auto jal = [](uint32_t to) { return 0x0c000000 | (to >> 2 & 0x3ffffff); };
    std::vector<uint32_t> code(0x300 / 4, kNop);
    const std::vector<uint32_t> main_code = {jal(kYield), kNop, jal(kFinish), kNop};
    const std::vector<uint32_t> exit_code = {jal(kYield), kNop,      jal(kMemfence), kNop,      0x24021042, kSyscall,
                                             kNop,        0x24040000, 0x24021096,    kSyscall, kNop};
    std::copy(main_code.begin(), main_code.end(), code.begin());
    std::copy(exit_code.begin(), exit_code.end(), code.begin() + (kExit - 0x400000) / 4);
    elf_builder::Image image;
    image.entry = 0x400000;
    image.segments.push_back({0x400000, elf_builder::Words(code), 0, PF_R | PF_X, PT_LOAD});
    image.symbols = {{"main", 0x400000, 16},         {"zavi_yield", kYield, 16}, {"zavi_finish", kFinish, 16},
                     {"zavi_memfence", kMemfence, 16}, {"exit", kExit, 64}};
    Machine machine(Options(), ElfImage::Parse(image.Build().bytes), {});
    EXPECT_EQ(machine.Run(), 0);
    const ReportInput report = machine.Report();
    ASSERT_EQ(report.processes.size(), 1u);
    const Counts &c = report.processes[0].figures->counts;
    EXPECT_EQ(c.yields, 1u);
    EXPECT_EQ(c.memfences, 0u);
    EXPECT_EQ(c.calls[Services::kYield], 1u);
    EXPECT_EQ(c.calls[Services::kFinish], 1u);
    EXPECT_EQ(c.calls[Services::kMemfence], 0u);
    EXPECT_EQ(c.Calls(), 2u);
}


// main spins `rounds` times through the kernel bmod: a jump to its entry, with ra set by hand to the loop's next
// block (no call is fast-forwarded), a load from the stack, its return there, a count down; then exit_group(0). Its timeline with
// the kernel calls closer than `resolution` merged (or its summary of figures, without one), as written.
ElfImage KernelSpinImage(uint32_t rounds) {
    using namespace mips;
    constexpr uint32_t kAt = 0x400000;
    constexpr int32_t kLoop = 4, kBack = 6, kKernel = 13;
    const std::vector<uint32_t> code = {
        lui(s0, 0), ori(s0, s0, rounds), lui(ra, kAt >> 16), ori(ra, ra, 4 * kBack),
        j(kAt + 4 * kKernel), nop,                        // loop: into the kernel
        addiu(s0, s0, -1), bne(s0, zero, kLoop - 8), nop,  // back: from it
        addiu(a0, zero, 0), addiu(v0, zero, 4246), kSyscall, nop,
        lw(t1, 0, sp), jr(ra), nop,  // bmod: a load, for the cache
    };
    elf_builder::Image image;
    image.entry = kAt;
    image.segments.push_back({kAt, elf_builder::Words(code), 0, PF_R | PF_X, PT_LOAD});
    image.symbols = {{"main", kAt, 4 * kKernel}, {"bmod", kAt + 4 * kKernel, 12}};
    return ElfImage::Parse(image.Build().bytes);
}

std::string KernelSpin(bool fast_forward, uint64_t resolution, bool trace = true) {
    SimOptions options = Options();
    options.fast_forward = fast_forward;
    Machine machine(options, KernelSpinImage(60000), {});
    SimTrace *timeline = trace ? &machine.StartTrace(resolution, 1000000) : nullptr;
    EXPECT_EQ(machine.Run(), 0);
    char *text = nullptr;
    size_t bytes = 0;
    FILE *out = open_memstream(&text, &bytes);
    if (timeline) {
        machine.FinishTrace();
        timeline->Write(out, machine.Clocks());
    } else {
        PrintSummary(out, machine.Report());
    }
    fclose(out);
    std::string written(text, bytes);
    free(text);
    return written;
}

TEST(Machine, ASpinThroughAKernelLeavesTheSameTimelineAndFiguresFastForwardedOrNot) {
    // Every call its own span, and all of them one span of 60 000 calls.
    for (const uint64_t resolution : {1, 1000000000}) {
        SCOPED_TRACE("resolution " + std::to_string(resolution));
        const std::string fast = KernelSpin(true, resolution);
        EXPECT_EQ(fast, KernelSpin(false, resolution));
        if (resolution > 1) {
            EXPECT_NE(fast.find("\"calls\":60000,"), std::string::npos) << fast.substr(0, 2000);
        }
    }
    EXPECT_EQ(KernelSpin(true, 0, false), KernelSpin(false, 0, false));
}

TEST(Machine, AnAllocationThatFailsInAHookEndsTheRunNamingWhatGrew) {
    struct Row {
        bool cache, trace;
        const char *grew;
    };
    const Row rows[] = {
        {true, false, "the memory model (its directory, its records of lost lines and contended lines)"},
        {false, true, "the timeline's events (--trace)"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.grew);
        SimOptions options = Options();
        options.fast_forward = false;
        if (r.cache) {
            options.machine.memory.l1.emplace();
            options.machine.memory.l1->geometry = CacheGeometry::Parse("32K:64:8");
        }
        Machine machine(options, KernelSpinImage(60000), {});
        if (r.trace) machine.StartTrace(1, 1000000);
        std::string outcome = "status";
        fail_from = 64 << 10;  // a leaf of the directory, the timeline's events past a few hundred
        try {
            outcome += std::to_string(machine.Run());
        } catch (const SimError &e) {
            outcome = e.what();
        }
        fail_from = 0;
        EXPECT_EQ(outcome, std::string("out of host memory: ") + r.grew + " could not grow");
    }
}

// A core with time over an L1 and a memory of 100 cycles: 16 loads of 16 lines, each a miss, either a chain
// (each address the value the one before loaded) or independent (each address 64 bytes past the one before).
uint64_t SixteenMisses(bool chain, bool core) {
    using namespace mips;
    constexpr uint32_t kAt = 0x400000, kData = 0x410000;
    std::vector<uint32_t> data(16 * 16, 0);
    for (uint32_t i = 0; i + 1 < 16; ++i) data[16 * i] = kData + 64 * (i + 1);
    const std::vector<uint32_t> exit = {addiu(a0, zero, 0), addiu(v0, zero, 4246), kSyscall, nop};
    std::vector<uint32_t> code;
    if (chain)
        code = {lui(t0, kData >> 16), lw(t0, 0, t0), bne(t0, zero, -2), nop};
    else
        code = {lui(t0, kData >> 16), addiu(t2, t0, 16 * 64), lw(t1, 0, t0), addiu(t0, t0, 64), bne(t0, t2, -3), nop};
    code.insert(code.end(), exit.begin(), exit.end());
    elf_builder::Image image;
    image.entry = kAt;
    image.segments.push_back({kAt, elf_builder::Words(code), 0, PF_R | PF_X, PT_LOAD});
    image.segments.push_back({kData, elf_builder::Words(data), 0, PF_R | PF_W, PT_LOAD});
    image.symbols = {{"main", kAt, 4 * static_cast<uint32_t>(code.size())}};
    SimOptions options = Options();
    options.machine.memory.l1.emplace();
    options.machine.memory.l1->geometry = CacheGeometry::Parse("32K:64:8");
    options.machine.memory.memory_cycles = 100;
    if (core) {
        options.machine.core.emplace();
        options.machine.core->width = 4;
        options.machine.core->window = 256;
        options.machine.core->outstanding_misses = 8;
    }
    Machine machine(options, ElfImage::Parse(image.Build().bytes), {});
    EXPECT_EQ(machine.Run(), 0);
    return machine.Clocks().at(0);
}

TEST(Machine, ACoreWaitsForEachMissOfAChainAndOverlapsIndependentOnes) {
    // The chain: 100 cycles a load, whatever the core; its instructions issue while it waits.
    const uint64_t chain = SixteenMisses(true, true);
    EXPECT_GE(chain, 1600u);
    EXPECT_LT(chain, 1620u);
    // Independent: eight at once, two rounds of 100.
    const uint64_t independent = SixteenMisses(false, true);
    EXPECT_GE(independent, 200u);
    EXPECT_LT(independent, 230u);
    // One instruction a cycle, blocking: each miss and each instruction in turn.
    EXPECT_EQ(SixteenMisses(true, false), 1600u + 1 + 16 * 3 + 3);  // the exit: two instructions and the syscall
    EXPECT_EQ(SixteenMisses(false, false), 1600u + 2 + 16 * 4 + 3);
}

}  // namespace
