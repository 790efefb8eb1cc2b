// The machine on the host, over images the test writes: a few instructions
// each, so that the run loop's ends (the program's exit, a fault on the main
// stack's guard page, a livelock, the instruction bound, an image the
// machine cannot lay out) are proved without the cross compiler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "elf_builder.h"
#include "error.h"
#include "machine.h"
#include "services.h"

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

}  // namespace
