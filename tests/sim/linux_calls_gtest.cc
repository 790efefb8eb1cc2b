// The Linux calls on a fake context: a table of cases per call, with the
// guest's hostile pointers and sizes (unmapped, only mapped, across the end
// of what is held, wrapping past 2^32, huge lengths and vector counts), the
// signals' rules, the bound on the refusals named, and the trace's lines.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/error.h"
#include "fake_context.h"
#include "guest/guest_abi.h"
#include "guest/linux_calls.h"

namespace {

// The held range ends at 0x1000ffff. A five-byte access at kBuf + kBufBytes - 2 therefore has two
// bytes held and three past the end, which is how the rows named "across the end" are built.
constexpr uint32_t kBuf = 0x10000000, kBufBytes = 0x10000;  // held
constexpr uint32_t kMappedOnly = 0x20000000;                 // mapped as part of an area, not held
constexpr uint32_t kUnmapped = 0x30000000;
constexpr uint32_t kText = 0x00400000;                       // held, read-only, the text
constexpr uint32_t kReadOnly = 0x20010000;                   // held, a mapping that is PROT_READ
// The stack pointer starts in the middle of the 64 KB stack, so the words Make stores above it, at
// kSp + 16 and kSp + 20, are held.
constexpr uint32_t kStack = 0x7f000000, kSp = kStack + 0x8000;
// A result register holds at most 2^32 - 1, so neither a value nor a negated errno can reach 2^40
// and be mistaken for this.
constexpr int64_t kNoResult = 1LL << 40;  // the call returned nothing

// A fake with a held buffer, a mapped-only page and a stack.
struct Guest : FakeContext {
    // Map's third argument tells whether the range is held, the fourth whether the guest may write
    // to it, and the fifth marks the text. With the first two arguments alone, a range is held and
    // writable.
    Guest() {
        Map(kBuf, kBufBytes);
        Map(kMappedOnly, 4096, false);
        Map(kText, 4096, true, false, true);
        Map(kReadOnly, 4096, true, false);
        Map(kStack, 0x10000);
        SetReg(UC_MIPS_REG_SP, kSp);
    }
    // A failed Read is recorded as a failure, but the n bytes are returned all the same, so the
    // caller's comparison still runs and reports its own difference.
    std::vector<uint8_t> Bytes(uint32_t at, size_t n) const {
        std::vector<uint8_t> out(n);
        EXPECT_TRUE(Read(at, out.data(), n));
        return out;
    }
};

// Arguments left out are zero, so a row lists just the leading ones it needs: {4162} is
// sched_yield with six zero arguments.
struct Call {
    uint32_t number, a0 = 0, a1 = 0, a2 = 0, a3 = 0, fifth = 0, sixth = 0;
};

// The call's outcome as the guest sees it: the value, -errno, or
// kNoResult when the caller has ended or the run is over (a3 left alone).
int64_t Make(LinuxCalls &calls, Guest &g, const Call &c) {
    // The o32 convention: the call's number goes in v0, the first four arguments in a0 to a3, and
    // the fifth and sixth on the stack at sp + 16 and sp + 20, above the 16 bytes set aside for
    // the four in registers.
    g.SetReg(UC_MIPS_REG_V0, c.number);
    g.SetReg(UC_MIPS_REG_A0, c.a0);
    g.SetReg(UC_MIPS_REG_A1, c.a1);
    g.SetReg(UC_MIPS_REG_A2, c.a2);
    g.SetReg(UC_MIPS_REG_A3, c.a3);
    g.Write32(kSp + 16, c.fifth);
    g.Write32(kSp + 20, c.sixth);
    // The counters are cleared after the arguments and a row's own setup are stored, right before
    // the call. Cleared earlier, they would mix the test's stores with the call's, and a check for
    // no writes would say nothing about the call.
    g.writes = 0;
    // The a3 stored above must not count as a result, since its presence in this set is what tells
    // a call that returned from one that did not.
    g.regs_set.clear();
    calls.Call(g);
    if (!g.regs_set.count(UC_MIPS_REG_A3)) return kNoResult;
    const uint32_t v0 = g.Reg(UC_MIPS_REG_V0);
    // Linux on MIPS reports an error by a nonzero a3 with the positive errno in v0, so v0 = 14
    // with a3 = 1 becomes -14. Widening to 64 bits before the sign is applied keeps results of
    // 0x80000000 and above positive.
    return g.Reg(UC_MIPS_REG_A3) ? -int64_t{v0} : int64_t{v0};
}

// A new LinuxCalls for the one call, so that nothing remembered from an earlier call, such as
// which refusals were already named, can change the outcome. A test about that memory passes its
// own object to the overload above.
int64_t Make(Guest &g, const Call &c) {
    LinuxCalls calls;
    return Make(calls, g, c);
}

// The outcome is in Make's terms: a value, a negated errno or kNoResult. Either function may be
// left null, and RunTable then skips it; a row without a check tests the returned value alone.
struct Case {
    const char *what;
    Call call;
    int64_t outcome;
    std::function<void(Guest &)> set = nullptr;    // before the call
    std::function<void(Guest &)> check = nullptr;  // after it
};

// Each row runs on a new Guest, so the rows can be reordered or removed freely. The expectations
// are not fatal: a row that fails is reported under its name and the following rows still run.
void RunTable(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Guest g;
        if (c.set) c.set(g);
        EXPECT_EQ(Make(g, c.call), c.outcome);
        if (c.check) c.check(g);
    }
}

// The terminating zero is not copied. A path stored this way ends at the zero already in memory
// after it, so filling over older text could leave a longer path than was meant.
void Fill(Guest &g, uint32_t at, const std::string &text) { g.Write(at, text.data(), text.size()); }
// The message quotes what went to descriptor 1; output to descriptor 2 fails the check as well but
// is not shown.
void NothingWritten(Guest &g) { EXPECT_TRUE(g.output.empty()) << g.output[1]; }
// The message is evaluated when the check has failed, and then the log has an entry, so front() is
// never called on an empty log.
void NoActs(Guest &g) { EXPECT_TRUE(g.log.empty()) << g.log.front(); }
// Lays the words out as the big-endian guest sees them, high byte first: 1234 is 0x4d2 and becomes
// 00 00 04 d2. Expected structures and the guest's own arrays are both built with it.
std::vector<uint8_t> Big(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out;
    for (uint32_t w : words)
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(w >> s));
    return out;
}

// Every refusal must leave the output empty, even where the start of the buffer could be read:
// writing the two held bytes of five before the fault would fail here. The row for descriptor 3
// has a good buffer, so its EBADF can come from the descriptor alone.
TEST(LinuxCalls, WriteChecksTheWholeRangeBeforeWritingAnything) {
    const auto hello = [](Guest &g) { Fill(g, kBuf, "hello"); };
    // The wrapping row starts at 0xfffffffe with four bytes, so a 32-bit end comes out as 2, below
    // the start; a check that compared just the end with the limit would let it through. The row
    // of kBufBytes ends exactly where the held range does and must succeed in full.
    RunTable({
        {"to stdout", {4004, 1, kBuf, 5}, 5, hello, [](Guest &g) { EXPECT_EQ(g.output[1], "hello"); }},
        {"to stderr", {4004, 2, kBuf, 5}, 5, hello, [](Guest &g) { EXPECT_EQ(g.output[2], "hello"); }},
        {"nothing from NULL", {4004, 1, 0, 0}, 0, nullptr, NothingWritten},
        {"another descriptor", {4004, 3, kBuf, 5}, -kEBADF, hello, NothingWritten},
        {"unmapped", {4004, 1, kUnmapped, 5}, -kEFAULT, nullptr, NothingWritten},
        {"mapped, not held", {4004, 1, kMappedOnly, 5}, -kEFAULT, nullptr, NothingWritten},
        {"across the end of what is held", {4004, 1, kBuf + kBufBytes - 2, 5}, -kEFAULT, nullptr, NothingWritten},
        {"wrapping past 2^32", {4004, 1, 0xfffffffe, 4}, -kEFAULT, nullptr, NothingWritten},
        {"a huge length", {4004, 1, kBuf, 0xffffffff}, -kEFAULT, nullptr, NothingWritten},
        {"more than a chunk", {4004, 1, kBuf, kBufBytes}, kBufBytes, nullptr,
         [](Guest &g) { EXPECT_EQ(g.output[1].size(), kBufBytes); }},
        {"the output fails", {4004, 1, kBuf, 5}, -kEIO, [](Guest &g) { g.output_error = kEIO; }, NothingWritten},
    });
}

TEST(LinuxCalls, WritevChecksEveryVectorBeforeWritingAnything) {
    // Two vectors at kBuf: "ab" at kBuf + 64, "cde" at kBuf + 128.
    const auto two = [](Guest &g) {
        // The texts lie clear of the 16 bytes at kBuf that the array of vectors takes.
        Fill(g, kBuf + 64, "ab");
        Fill(g, kBuf + 128, "cde");
        // Each vector is two big-endian words, the address and then the length, so two of them
        // make 16 bytes.
        g.Write(kBuf, Big({kBuf + 64, 2, kBuf + 128, 3}).data(), 16);
    };
    // The first vector is good on purpose: its "ab" would appear in the output if the vectors were
    // checked one at a time while writing.
    const auto second_unmapped = [](Guest &g) { g.Write(kBuf, Big({kBuf + 64, 2, kUnmapped, 3}).data(), 16); };
    // The two lengths add up to 0x80000000, one more than a signed 32-bit size can hold. Each
    // buffer also runs far past what is held, so the EINVAL expected shows that the total is
    // judged before the ranges.
    const auto too_long = [](Guest &g) { g.Write(kBuf, Big({kBuf, 0x40000000, kBuf, 0x40000000}).data(), 16); };
    // The limit is 1024 vectors, so 1025 is the first count refused, and 0xffffffff is -1 as a
    // signed count. With the array at kBuf + kBufBytes - 8 the first vector is held and the second
    // is not; at 0xfffffff8 the 16 bytes wrap round to 8.
    RunTable({
        {"two vectors", {4146, 1, kBuf, 2}, 5, two, [](Guest &g) { EXPECT_EQ(g.output[1], "abcde"); }},
        {"no vector", {4146, 1, kUnmapped, 0}, 0, nullptr, NothingWritten},
        {"another descriptor", {4146, 7, kBuf, 2}, -kEBADF, two, NothingWritten},
        {"more than IOV_MAX", {4146, 1, kBuf, 1025}, -kEINVAL, two, NothingWritten},
        {"a negative count", {4146, 1, kBuf, 0xffffffff}, -kEINVAL, two, NothingWritten},
        {"the array unmapped", {4146, 1, kUnmapped, 2}, -kEFAULT, nullptr, NothingWritten},
        {"the array only mapped", {4146, 1, kMappedOnly, 1}, -kEFAULT, nullptr, NothingWritten},
        {"the array past the end of what is held", {4146, 1, kBuf + kBufBytes - 8, 2}, -kEFAULT, nullptr,
         NothingWritten},
        {"the array wrapping past 2^32", {4146, 1, 0xfffffff8, 2}, -kEFAULT, nullptr, NothingWritten},
        {"the second buffer unmapped: not even the first written", {4146, 1, kBuf, 2}, -kEFAULT, second_unmapped,
         NothingWritten},
        {"lengths past a signed size", {4146, 1, kBuf, 2}, -kEINVAL, too_long, NothingWritten},
    });
}

TEST(LinuxCalls, TimeIsTheCallersClockAndEveryPointerIsChecked) {
    // 123 456 789 012 cycles at 100 MHz: 1234.567890120 s.
    const auto clock = [](Guest &g) { g.clock = 123456789012; };
    // Counts the call's writes instead of comparing memory, so a time stored half before the fault
    // would be caught too.
    const auto untouched = [](Guest &g) { EXPECT_EQ(g.writes, 0u); };
    // The 64-bit call fills 16 bytes, seconds and nanoseconds with a high word of zero each, while
    // the older one fills two words. gettimeofday cuts 567890120 ns to 567890 microseconds. The
    // zone's row first fills its eight bytes with "z", so the zeros must come from the call. The
    // row with the zone unmapped checks the result alone, not whether the time was stored.
    RunTable({
        {"clock_gettime64", {4403, 1, kBuf}, 0, clock,
         [](Guest &g) { EXPECT_EQ(g.Bytes(kBuf, 16), Big({0, 1234, 0, 567890120})); }},
        {"clock_gettime", {4263, 0, kBuf}, 0, clock,
         [](Guest &g) { EXPECT_EQ(g.Bytes(kBuf, 8), Big({1234, 567890120})); }},
        {"clock_gettime64 at another clock", {4403, 1, kBuf}, 0,
         [](Guest &g) {
             // Seven cycles at 3600 MHz last 1.94 ns and the guest must read 1: the conversion
             // rounds down, and it keeps its precision for a clock that is no whole number of
             // nanoseconds per cycle.
             g.clock = 7;
             g.mhz_value = 3600;
         },
         [](Guest &g) { EXPECT_EQ(g.Bytes(kBuf, 16), Big({0, 0, 0, 1})); }},
        {"clock_gettime64 unaligned, as Linux allows", {4403, 1, kBuf + 3}, 0, clock,
         [](Guest &g) { EXPECT_EQ(g.Bytes(kBuf + 3, 16), Big({0, 1234, 0, 567890120})); }},
        {"clock_gettime64 to NULL", {4403, 1, 0}, -kEFAULT, clock, untouched},
        {"clock_gettime64 unmapped", {4403, 1, kUnmapped}, -kEFAULT, clock, untouched},
        {"clock_gettime64 only mapped", {4403, 1, kMappedOnly}, -kEFAULT, clock, untouched},
        {"clock_gettime64 across the end", {4403, 1, kBuf + kBufBytes - 8}, -kEFAULT, clock, untouched},
        {"clock_gettime64 wrapping", {4403, 1, 0xfffffff8}, -kEFAULT, clock, untouched},
        {"gettimeofday", {4078, kBuf, 0}, 0, clock, [](Guest &g) { EXPECT_EQ(g.Bytes(kBuf, 8), Big({1234, 567890})); }},
        {"gettimeofday with neither pointer", {4078, 0, 0}, 0, clock, untouched},
        {"gettimeofday of the time zone alone", {4078, 0, kBuf}, 0,
         [](Guest &g) { Fill(g, kBuf, "zzzzzzzz"); }, [](Guest &g) { EXPECT_EQ(g.Bytes(kBuf, 8), Big({0, 0})); }},
        {"gettimeofday unmapped", {4078, kUnmapped, 0}, -kEFAULT, clock, untouched},
        {"gettimeofday, its zone unmapped", {4078, kBuf, kUnmapped}, -kEFAULT, clock},
    });
}

TEST(LinuxCalls, SignalsOutOfRangeAreRefusedAndThoseIgnoredByDefaultIgnored) {
    const auto ended = [](int status) {
        // The status is captured by value, as the check runs after the function that made it has
        // returned.
        return [status](Guest &g) {
            // The whole log is compared, so ending the run must be the one act. The status is 128
            // plus the signal: 15 gives 143, 9 gives 137 and 127 gives 255.
            EXPECT_EQ(g.log, std::vector<std::string>{"EndRun(" + std::to_string(status) + ")"});
        };
    };
    // A thread's id is 1000 plus its process number, so 1000 and 1001 are live here, 1002 is not,
    // and 999 lies below the first.
    const auto two_threads = [](Guest &g) { g.live = {0, 1}; };
    // The signal numbers are those of MIPS, which differ from other processors': SIGCHLD is 18,
    // SIGWINCH 20, SIGURG 21 and SIGCONT 25. Valid signals run to 127, so 128 is the first
    // refused.
    RunTable({
        {"signal 0 asks", {4037, 1000, 0}, 0, nullptr, NoActs},
        {"signal 0 to every process", {4037, 0xffffffff, 0}, 0, nullptr, NoActs},
        {"SIGTERM ends the run", {4037, 1000, 15}, kNoResult, nullptr, ended(143)},
        {"the last signal", {4037, 1000, 127}, kNoResult, nullptr, ended(255)},
        {"signal 128 is out of range", {4037, 1000, 128}, -kEINVAL, nullptr, NoActs},
        {"a negative signal", {4037, 1000, 0xffffffff}, -kEINVAL, nullptr, NoActs},
        {"SIGCHLD is ignored", {4037, 1000, 18}, 0, nullptr, NoActs},
        {"SIGWINCH is ignored", {4037, 1000, 20}, 0, nullptr, NoActs},
        {"SIGURG is ignored", {4037, 1000, 21}, 0, nullptr, NoActs},
        {"SIGCONT is ignored", {4037, 1000, 25}, 0, nullptr, NoActs},
        {"another process", {4037, 1001, 15}, -kESRCH, nullptr, NoActs},
        {"tgkill asks a live thread", {4266, 1000, 1001, 0}, 0, two_threads, NoActs},
        {"tgkill to a live thread", {4266, 1000, 1001, 9}, kNoResult, two_threads, ended(137)},
        {"tgkill to a thread that is not", {4266, 1000, 1002, 9}, -kESRCH, two_threads, NoActs},
        {"tgkill to a thread below the first", {4266, 1000, 999, 9}, -kESRCH, two_threads, NoActs},
        {"tgkill to another process", {4266, 1001, 1000, 9}, -kESRCH, two_threads, NoActs},
        {"tgkill out of range", {4266, 1000, 1000, 200}, -kEINVAL, nullptr, NoActs},
        {"tgkill SIGCHLD", {4266, 1000, 1000, 18}, 0, nullptr, NoActs},
    });
    // Stopping is tested outside the table because it throws, and a row can expect nothing but a
    // returned outcome.
    Guest g;
    try {
        Make(g, {4037, 1000, 23});
        ADD_FAILURE() << "SIGSTOP went on";
    } catch (const SimError &e) {
        EXPECT_STREQ(e.what(), "process 0: stopped by signal 23, which nothing can continue here");
    }
}

TEST(LinuxCalls, LimitsRandomBytesAndProcessors) {
    const auto unwritten = [](Guest &g) { EXPECT_EQ(g.writes, 0u); };
    // getrlimit fills two 32-bit words, where no limit is 0x7fffffff on 32-bit MIPS; prlimit64
    // fills two 64-bit values, where it is all ones. Forty processors need five bytes of mask,
    // rounded up to whole words: eight, hence the result 8, the words 0xffffffff and 0xff, and the
    // refusal of a four-byte set.
    RunTable({
        {"getrlimit of the stack", {4076, 3, kBuf}, 0, nullptr,
         [](Guest &g) { EXPECT_EQ(g.Bytes(kBuf, 8), Big({8u << 20, 0x7fffffff})); }},
        {"getrlimit of another", {4076, 7, kBuf}, 0, nullptr,
         [](Guest &g) { EXPECT_EQ(g.Bytes(kBuf, 8), Big({0x7fffffff, 0x7fffffff})); }},
        {"getrlimit unmapped", {4076, 3, kUnmapped}, -kEFAULT, nullptr, unwritten},
        {"getrlimit only mapped", {4076, 3, kMappedOnly}, -kEFAULT, nullptr, unwritten},
        {"prlimit64 of the stack", {4338, 0, 3, 0, kBuf}, 0, nullptr,
         [](Guest &g) { EXPECT_EQ(g.Bytes(kBuf, 16), Big({0, 8u << 20, 0xffffffff, 0xffffffff})); }},
        {"prlimit64 asking nothing back", {4338, 0, 3, kUnmapped, 0}, 0, nullptr, unwritten},
        {"prlimit64 across the end", {4338, 0, 3, 0, kBuf + kBufBytes - 8}, -kEFAULT, nullptr, unwritten},
        {"getrandom", {4353, kBuf, 4}, 4, nullptr,
         [](Guest &g) { EXPECT_EQ(g.Bytes(kBuf, 4), (std::vector<uint8_t>{7, 138, 13, 144})); }},
        {"getrandom, a huge length", {4353, kBuf, 0xffffffff}, -kEFAULT, nullptr, unwritten},
        {"getrandom unmapped", {4353, kUnmapped, 1}, -kEFAULT, nullptr, unwritten},
        {"getrandom wrapping", {4353, 0xfffffff0, 0x20}, -kEFAULT, nullptr, unwritten},
        {"sched_getaffinity of 40 processors", {4240, 0, 8, kBuf}, 8, [](Guest &g) { g.cpus_value = 40; },
         [](Guest &g) { EXPECT_EQ(g.Bytes(kBuf, 8), Big({0xffffffff, 0xff})); }},
        {"sched_getaffinity, too small a set", {4240, 0, 4, kBuf}, -kEINVAL, [](Guest &g) { g.cpus_value = 40; },
         unwritten},
        {"sched_getaffinity unmapped", {4240, 0, 8, kUnmapped}, -kEFAULT, nullptr, unwritten},
    });
}

TEST(LinuxCalls, StatxSeesPipesAndFutexWaitsAsYields) {
    // The wait's third argument is compared with this 5: a wait for 5 gives up the processor, and
    // one for 6 returns EAGAIN at once.
    const auto word = [](Guest &g) { g.Write32(kBuf + 64, 5); };
    // The mode is the 16-bit field at offset 28 of the statx buffer, and 0x1180 is a pipe (0x1000)
    // with permissions 0600 (0x180). The flag 0x1000 permits the empty path, which the zero byte
    // at kBuf supplies. In the futex rows, operation 0 waits, 1 wakes, 9 waits with a bit set, and
    // 0x80 marks a private futex; a wake does not look at the address, so an unmapped one still
    // gives 0.
    RunTable({
        {"statx of stdout", {4366, 1, kBuf, 0x1000, 0x7ff, kBuf + 256}, 0, nullptr,
         [](Guest &g) { EXPECT_EQ(g.Bytes(kBuf + 256 + 28, 2), (std::vector<uint8_t>{0x11, 0x80})); }},
        {"statx of another descriptor", {4366, 5, kBuf, 0x1000, 0x7ff, kBuf + 256}, -kEBADF},
        {"statx of a path", {4366, 1, kBuf, 0, 0x7ff, kBuf + 256}, -kENOENT, [](Guest &g) { Fill(g, kBuf, "x"); }},
        {"statx, its path unmapped", {4366, 1, kUnmapped, 0, 0x7ff, kBuf + 256}, -kEFAULT},
        {"statx, its buffer past the end", {4366, 1, kBuf, 0, 0x7ff, kBuf + kBufBytes - 128}, -kEFAULT},
        {"futex wait on the value", {4238, kBuf + 64, 0, 5}, 0, word, [](Guest &g) {
             // A wait returns 0 after asking for a switch instead of sleeping until a wake. Futex
             // callers must accept a wake without cause and test their word again, so they simply
             // come back to wait.
             EXPECT_EQ(g.log, std::vector<std::string>{"RequestSwitch"});
             EXPECT_EQ(g.yields, 1u);
         }},
        {"futex wait on another value", {4238, kBuf + 64, 0x80, 6}, -kEAGAIN, word, NoActs},
        {"futex wait unmapped", {4238, kUnmapped, 0, 5}, -kEFAULT, nullptr, NoActs},
        {"futex wait unaligned", {4238, kBuf + 65, 0, 5}, -kEINVAL, word, NoActs},
        {"futex wait only mapped", {4238, kMappedOnly, 9, 0}, -kEFAULT, nullptr, NoActs},
        {"futex wake", {4238, kUnmapped, 1, 1}, 0, nullptr, NoActs},
        {"sched_yield", {4162}, 0, nullptr, [](Guest &g) {
             EXPECT_EQ(g.log, std::vector<std::string>{"RequestSwitch"});
             EXPECT_EQ(g.yields, 1u);
         }},
    });
}

TEST(LinuxCalls, MemoryProcessesAndTheRestOfTheTable) {
    // The closure keeps its own copy of the wanted acts, and the comparison covers the whole log
    // in order, so an extra act fails a row as surely as an absent one.
    const auto acts = [](std::vector<std::string> want) { return [want](Guest &g) { EXPECT_EQ(g.log, want); }; };
    // The log prints addresses in decimal: 0x500000 is 5242880 and 0x20001000 is 536875008. In the
    // mmap flags 0x800 is anonymous on MIPS, 0x10 fixed and 0x2 private, so a row without 0x800
    // asks for a file. exit_group keeps the low eight bits of its status: 0x1ff ends the run with
    // 255. Process 3 has the thread id 1003 but shares the process id 1000.
    RunTable({
        {"brk", {4045, 0x500000}, 0x501000, [](Guest &g) { g.brk_result = 0x501000; }, acts({"Brk(5242880)"})},
        {"mmap2 anonymous", {4210, 0, 4096, 3, 0x802, 0xffffffff, 0}, 0x20000000,
         [](Guest &g) { g.mmap_result = 0x20000000; }, acts({"Mmap(0, 4096, prot 3)"})},
        {"mmap2 fixed", {4210, 0x20001000, 4096, 3, 0x812, 0xffffffff, 0}, 0x20001000,
         [](Guest &g) { g.mmap_result = 0x20001000; }, acts({"Mmap(536875008, 4096, fixed, prot 3)"})},
        {"mmap2 of a file", {4210, 0, 4096, 3, 0x2, 3, 0}, -kENODEV, nullptr, NoActs},
        {"mmap past the limit", {4090, 0, 0xfffff000, 3, 0x802, 0xffffffff, 0}, -kENOMEM,
         [](Guest &g) { g.mmap_error = kENOMEM; }},
        {"munmap", {4091, 0x20000000, 4096}, 0, nullptr, acts({"Munmap(536870912, 4096)"})},
        {"exit ends the caller", {4001, 3}, kNoResult, [](Guest &g) { g.self = 2; }, acts({"EndProcess(2)"})},
        {"exit_group ends the run", {4246, 0x1ff}, kNoResult, nullptr, acts({"EndRun(255)"})},
        {"set_thread_area", {4283, 0x1234}, 0, nullptr,
         [](Guest &g) { EXPECT_EQ(g.Reg(UC_MIPS_REG_CP0_USERLOCAL), 0x1234u); }},
        {"gettid", {4222}, 1003, [](Guest &g) { g.self = 3; }},
        {"set_tid_address", {4252, kBuf}, 1003, [](Guest &g) { g.self = 3; }},
        {"getpid", {4020}, 1000, [](Guest &g) { g.self = 3; }},
        {"read: no input", {4003, 0, kBuf, 10}, -kEBADF},
        {"close", {4006, 1}, 0},
        {"ioctl: no terminal", {4054, 1, 0x540d, kBuf}, -kENOTTY},
        {"readlink: no /proc", {4085, kBuf, kBuf, 64}, -kENOENT},
        {"rseq", {4367, kBuf, 32}, -kENOSYS},
        {"mprotect", {4125, kBuf, 4096, 1}, 0, nullptr, acts({"Protect(268435456, 4096, 1)"})},
        {"an unknown call", {4999}, -kENOSYS, nullptr, [](Guest &g) {
             EXPECT_EQ(g.notes, std::vector<std::string>{"Linux call 4999 is not carried out: ENOSYS"});
         }},
    });
    EXPECT_STREQ(LinuxCalls::Name(4403), "clock_gettime64");
    EXPECT_STREQ(LinuxCalls::Name(4246), "exit_group");
    // A number outside the table has no name and gives null, which a caller must test for before
    // using it as text.
    EXPECT_EQ(LinuxCalls::Name(4999), nullptr);
}

// Every call that fills a buffer refuses one in read-only memory (the text, a PROT_READ mapping), as Linux's copy
// to it faults:
// EFAULT, with nothing written; reading from there is the guest's right.
TEST(LinuxCalls, ABufferInReadOnlyMemoryIsEfaultForEveryCallThatFillsIt) {
    const auto unwritten = [](Guest &g) { EXPECT_EQ(g.writes, 0u); };
    // These ranges are held, unlike the ones that are only mapped, so the refusal rests on the
    // missing right to write. Nothing was put in the text page, so write passes on four zero
    // bytes; the expected string is built by count because a literal would end at its first zero.
    RunTable({
        {"getrandom", {4353, kText, 16}, -kEFAULT, nullptr, unwritten},
        {"gettimeofday", {4078, kText, 0}, -kEFAULT, nullptr, unwritten},
        {"gettimeofday's zone", {4078, 0, kText}, -kEFAULT, nullptr, unwritten},
        {"clock_gettime", {4263, 0, kText}, -kEFAULT, nullptr, unwritten},
        {"clock_gettime64", {4403, 0, kText}, -kEFAULT, nullptr, unwritten},
        {"getrlimit", {4076, 3, kText}, -kEFAULT, nullptr, unwritten},
        {"prlimit64", {4338, 0, 3, 0, kText}, -kEFAULT, nullptr, unwritten},
        {"statx", {4366, 1, kBuf, 0x1000, 0x7ff, kText}, -kEFAULT, nullptr, unwritten},
        {"sched_getaffinity", {4240, 0, 8, kText}, -kEFAULT, nullptr, unwritten},
        {"getrandom into a PROT_READ mapping", {4353, kReadOnly, 16}, -kEFAULT, nullptr, unwritten},
        {"clock_gettime64 into a PROT_READ mapping", {4403, 0, kReadOnly}, -kEFAULT, nullptr, unwritten},
        {"getrlimit into a PROT_READ mapping", {4076, 3, kReadOnly + 8}, -kEFAULT, nullptr, unwritten},
        {"write reads it", {4004, 1, kText, 4}, 4, nullptr,
         [](Guest &g) { EXPECT_EQ(g.output[1], std::string(4, '\0')); }},
        {"statx's path read from it", {4366, 1, kText, 0x1000, 0x7ff, kBuf}, 0},
    });
}

TEST(LinuxCalls, TheCallsRefusedAreNamedOnceEachAndOnlyTheFirstFew) {
    // One object and one guest serve all 200 calls, since the names already given are remembered
    // between calls.
    LinuxCalls calls;
    Guest g;
    // The second round repeats the same hundred numbers and must add no note, while every call
    // still returns ENOSYS whether it is named or not.
    for (int round = 0; round < 2; ++round)
        for (uint32_t number = 5000; number < 5100; ++number) EXPECT_EQ(Make(calls, g, {number}), -kENOSYS);
    // Numbers 5000 to 5015 are named and one closing note follows, which makes 17. The check is
    // fatal because the lines after it index into the notes.
    ASSERT_EQ(g.notes.size(), LinuxCalls::kNamedRefusals + 1);
    EXPECT_EQ(g.notes.front(), "Linux call 5000 is not carried out: ENOSYS");
    EXPECT_EQ(g.notes[LinuxCalls::kNamedRefusals - 1], "Linux call 5015 is not carried out: ENOSYS");
    EXPECT_EQ(g.notes.back(), "further Linux calls that are not carried out (ENOSYS) are not named");
}

TEST(LinuxCalls, TheTraceShowsEachCallByNameWithItsArgumentsAndResult) {
    struct Traced {
        Call call;
        std::string line;
    };
    // Arguments are printed by kind: a descriptor is signed, so 0xffffffff shows as -1, and a zero
    // pointer shows as NULL. A call that does not return has "?" for its result, and one without a
    // name shows its number and four arguments in hexadecimal.
    const std::vector<Traced> cases = {
        {{4403, 1, kBuf}, "process 1: clock_gettime64(1, 0x10000000) = 0"},
        {{4403, 1, kUnmapped}, "process 1: clock_gettime64(1, 0x30000000) = -EFAULT"},
        {{4078, 0, 0}, "process 1: gettimeofday(NULL, NULL) = 0"},
        {{4004, 1, kBuf, 3}, "process 1: write(1, 0x10000000, 3) = 3"},
        {{4004, 0xffffffff, kBuf, 3}, "process 1: write(-1, 0x10000000, 3) = -EBADF"},
        {{4210, 0, 4096, 3, 0x802, 0xffffffff, 0}, "process 1: mmap2(NULL, 0x1000, 0x3, 0x802, -1, 0x0) = 0x20000000"},
        {{4045, 0}, "process 1: brk(NULL) = 0x0"},
        {{4246, 3}, "process 1: exit_group(3) = ?"},
        {{4999, 1, 2, 3, 4}, "process 1: linux_call_4999(0x1, 0x2, 0x3, 0x4) = -ENOSYS"},
    };
    for (const Traced &c : cases) {
        SCOPED_TRACE(c.line);
        Guest g;
        g.self = 1;
        g.tracing = true;
        g.mmap_result = 0x20000000;
        Make(g, c.call);
        ASSERT_FALSE(g.notes.empty());
        // The trace's line is looked for at the end of the notes, as a refused call such as 4999
        // is also named in a note of its own.
        EXPECT_EQ(g.notes.back(), c.line);
    }
    // With tracing left off, a call that succeeds must add no note at all.
    Guest quiet;
    Make(quiet, {4403, 1, kBuf});
    EXPECT_TRUE(quiet.notes.empty());
}

}  // namespace
