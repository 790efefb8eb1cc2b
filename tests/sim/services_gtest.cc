// The zavi_ services on a fake context: a table of cases per service (the
// result and where the caller goes on, the acts on processes and the run,
// the words of the atomic services, hostile words among them), the counts,
// the numbered marks and the trace's lines.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "elf_builder.h"
#include "support/error.h"
#include "fake_context.h"
#include "guest/services.h"
#include "zavi.h"

namespace {

// The service entries fill the text from its start, 16 bytes apart, so they stay clear of exit at
// offset 0xf00 as long as there are at most 240 of them. kRa is the return address a service
// should go back to.
constexpr uint32_t kText = 0x400000, kExit = 0x400f00, kRa = 0x400800;
// kWord is 0x10000040, which the cache log lines below show in decimal as 268435520.
constexpr uint32_t kBuf = 0x10000000, kWord = kBuf + 64;

// An image with every service's entry point, 16 bytes apart, and exit()
// where with_exit asks for it.
ElfImage Image(bool with_exit = true) {
    elf_builder::Image image;
    image.entry = kText;
    // 1024 zero words, enough to cover the service entries, the return address and exit.
    image.segments.push_back({kText, elf_builder::Words(std::vector<uint32_t>(0x1000 / 4, 0)), 0, PF_R | PF_X,
                              PT_LOAD});
    // Service s sits at kText + 16 * s; the entry point test relies on this spacing.
    for (int32_t s = 0; s < Services::kCount; ++s)
        image.symbols.push_back({Services::Name(s), kText + 16 * static_cast<uint32_t>(s), 16});
    // Left out to test the services that otherwise jump to the program's own exit.
    if (with_exit) image.symbols.push_back({"exit", kExit, 16});
    return ElfImage::Parse(image.Build().bytes);
}

struct Guest : FakeContext {
    Guest() {
        Map(kBuf, 4096);
        Map(kText, 0x1000, true, false, true);  // the text: read-only
        // The word starts at 5, the old value that the atomic services' tables expect unless a
        // case sets another.
        Write32(kWord, 5);
        SetReg(UC_MIPS_REG_RA, kRa);
        // The program counter starts at an address that is neither the return address nor exit, so
        // a service that leaves it alone can be told from one that returns.
        SetReg(UC_MIPS_REG_PC, 0x400000);
    }
    void Args(uint32_t a0, uint32_t a1 = 0, uint32_t a2 = 0) {
        SetReg(UC_MIPS_REG_A0, a0);
        SetReg(UC_MIPS_REG_A1, a1);
        SetReg(UC_MIPS_REG_A2, a2);
    }
    // A service has returned when the program counter is at the caller's return address and the
    // result is in v0.
    bool Returned(uint32_t value) const { return Reg(UC_MIPS_REG_PC) == kRa && Reg(UC_MIPS_REG_V0) == value; }
    // A jump to exit also needs t9 to hold the target, because position-independent MIPS code
    // works out its global pointer from t9 on entry. The status goes in a0, as the first argument.
    bool ToExit(uint32_t status) const {
        return Reg(UC_MIPS_REG_PC) == kExit && Reg(UC_MIPS_REG_T9) == kExit && Reg(UC_MIPS_REG_A0) == status;
    }
};

// One call of a service. check comes before set in the row although set runs first, so that the
// rows without a set can leave it off.
struct Case {
    const char *what;
    int32_t service;
    uint32_t a0, a1, a2;
    std::function<void(Guest &)> check;
    std::function<void(Guest &)> set = nullptr;
};

void RunTable(const std::vector<Case> &cases, const ElfImage &image) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new Services and a new guest for each case, so counts, logs and memory do not carry
        // over from the row before.
        Services services(image, {});
        Guest g;
        // Runs before the arguments are loaded, so a case can change the word or the process
        // number but not a0 to a2.
        if (c.set) c.set(g);
        g.Args(c.a0, c.a1, c.a2);
        services.CarryOut(g, c.service);
        EXPECT_EQ(g.service_calls[c.service], 1u);  // every call counted, whatever it does
        c.check(g);
    }
}

using Log = std::vector<std::string>;

// Checks both halves of a service's effect: where the caller goes on and with what result, and
// which acts the context was asked for, in order. Exit shows why both matter: process 0 jumps to
// the program's exit, while process 2 is ended by the context without affecting the others.
TEST(Services, EachServiceReturnsOrActsAsItShould) {
    const ElfImage image = Image();
    RunTable({
        {"self", Services::kSelf, 0, 0, 0, [](Guest &g) { EXPECT_TRUE(g.Returned(3)); },
         [](Guest &g) { g.self = 3; }},
        {"the processors", Services::kGetNumCpus, 0, 0, 0, [](Guest &g) { EXPECT_TRUE(g.Returned(40)); },
         [](Guest &g) { g.cpus_value = 40; }},
        {"spawn", Services::kSpawn, 0x400100, 77, 0, [](Guest &g) {
             EXPECT_TRUE(g.Returned(1));
             EXPECT_EQ(g.log, Log{"Spawn(4194560, 77)"});
         }},
        {"wait: the result is the machine's to give", Services::kWait, 0, 0, 0, [](Guest &g) {
             EXPECT_EQ(g.log, Log{"Wait"});
             // The program counter has not moved: the service asks for the wait and leaves the
             // return to whoever completes it.
             EXPECT_EQ(g.Reg(UC_MIPS_REG_PC), 0x400000u);
         }},
        {"yield", Services::kYield, 0xffffffff, 0, 0, [](Guest &g) {
             EXPECT_TRUE(g.Returned(0));
             EXPECT_EQ(g.log, Log{"RequestSwitch"});
             EXPECT_EQ(g.yields, 1u);
         }},
        {"memfence", Services::kMemfence, kWord, 0, 0, [](Guest &g) {
             EXPECT_TRUE(g.Returned(0));
             EXPECT_EQ(g.memfences, 1u);
             // A fence is counted but asks nothing of the context, so the log stays empty.
             EXPECT_TRUE(g.log.empty());
         }},
        {"suspend", Services::kSuspend, 2, 0, 0, [](Guest &g) {
             EXPECT_TRUE(g.Returned(0));
             EXPECT_EQ(g.log, Log{"Suspend(2)"});
         }},
        {"resume", Services::kResume, 2, 0, 0, [](Guest &g) {
             EXPECT_TRUE(g.Returned(0));
             EXPECT_EQ(g.log, Log{"Resume(2)"});
         }},
        {"main's exit is the program's", Services::kExit, 7, 0, 0, [](Guest &g) {
             EXPECT_TRUE(g.ToExit(7));
             EXPECT_EQ(g.log, Log{"StopCounting"});
         }},
        {"another's exit ends it alone", Services::kExit, 7, 0, 0,
         [](Guest &g) { EXPECT_EQ(g.log, Log{"EndProcess(2)"}); }, [](Guest &g) { g.self = 2; }},
        {"finish", Services::kFinish, 0, 0, 0, [](Guest &g) {
             EXPECT_TRUE(g.ToExit(0));
             EXPECT_EQ(g.log, Log{"StopCounting"});
         }},
        {"init", Services::kInit, 0, 0, 0, [](Guest &g) { EXPECT_TRUE(g.Returned(0)); }},
        {"a hook", Services::kPreevent, 9, 0, 0, [](Guest &g) {
             EXPECT_TRUE(g.Returned(0));
             EXPECT_TRUE(g.log.empty());
         }},
    }, image);
    // Without the program's exit, the end is the run's, with the status's low byte.
    RunTable({
        {"exit without exit()", Services::kExit, 0x1ff, 0, 0,
         [](Guest &g) { EXPECT_EQ(g.log, (Log{"StopCounting", "EndRun(255)"})); }},
    }, Image(false));
}

TEST(Services, TheAtomicServicesReadAndWriteTheirWordThroughTheCaches) {
    // Builds the check for an atomic service: the caller gets the old value, and memory holds the
    // new one. The inner function copies both numbers because it runs after this call has
    // returned.
    const auto word = [](uint32_t old, uint32_t now) {
        return [old, now](Guest &g) {
            EXPECT_TRUE(g.Returned(old));
            EXPECT_EQ(g.Read32(kWord), now);
        };
    };
    // The arithmetic wraps at 32 bits: one less than 0 is 0xffffffff, and one more than 0xffffffff
    // is 0.
    RunTable({
        {"add one", Services::kFetchOp, ZAVI_FETCH_INC, kWord, 0, word(5, 6)},
        {"subtract one", Services::kFetchOp, ZAVI_FETCH_DEC, kWord, 0, word(5, 4)},
        {"subtract one from 0", Services::kFetchOp, ZAVI_FETCH_DEC, kWord, 0, word(0, 0xffffffff),
         [](Guest &g) { g.Write32(kWord, 0); }},
        {"add one to the largest", Services::kFetchOp, ZAVI_FETCH_INC, kWord, 0, word(0xffffffff, 0),
         [](Guest &g) { g.Write32(kWord, 0xffffffff); }},
        {"store", Services::kFetchOp, ZAVI_FETCH_STORE, kWord, 9, word(5, 9)},
        {"a load and a store of the word", Services::kFetchOp, ZAVI_FETCH_INC, kWord, 0,
         [](Guest &g) { EXPECT_EQ(g.log, (Log{"CacheLoad(268435520)", "CacheStore(268435520)"})); }},
        {"unlock", Services::kUnlockOp, kWord, 0, 0, [](Guest &g) {
             EXPECT_TRUE(g.Returned(0));
             EXPECT_EQ(g.Read32(kWord), 0u);
             // Unlocking only stores a zero; unlike the fetch operation it does no load, so the
             // log has a single entry.
             EXPECT_EQ(g.log, Log{"CacheStore(268435520)"});
         }},
    }, Image());
}

// A bad address or code must raise the exact message and leave the word, the program counter and
// the log as they were. The caller in the messages, f+4196352, is the return address 0x400800 in
// decimal.
TEST(Services, AnAtomicServiceOnABadWordIsTheGuestsFaultAndChangesNothing) {
    struct Bad {
        int32_t service;
        uint32_t a0, a1;
        const char *message;
    };
    // The rows also fix the order of the checks. 0xfffffffe is both unaligned and unmapped and is
    // reported as unaligned. Code 3 on the text is reported as a store to read-only memory, so the
    // address is checked before the code.
    const Bad cases[] = {
        {Services::kFetchOp, ZAVI_FETCH_INC, kWord + 1,
         "process 0: an unaligned zavi_fetch_op at 0x10000041 (address error; called from f+4196352)"},
        {Services::kFetchOp, ZAVI_FETCH_INC, 0,
         "process 0: zavi_fetch_op on unmapped address 0x00000000 (called from f+4196352)"},
        {Services::kFetchOp, ZAVI_FETCH_INC, 0xfffffffc,
         "process 0: zavi_fetch_op on unmapped address 0xfffffffc (called from f+4196352)"},
        {Services::kFetchOp, ZAVI_FETCH_INC, 0xfffffffe,
         "process 0: an unaligned zavi_fetch_op at 0xfffffffe (address error; called from f+4196352)"},
        {Services::kFetchOp, ZAVI_FETCH_INC, kBuf + 4096,
         "process 0: zavi_fetch_op on unmapped address 0x10001000 (called from f+4196352)"},
        {Services::kFetchOp, 3, kWord, "process 0: zavi_fetch_op with the unknown code 3"},
        {Services::kFetchOp, 0xffffffff, kWord, "process 0: zavi_fetch_op with the unknown code -1"},
        {Services::kUnlockOp, kWord + 2, 0,
         "process 0: an unaligned zavi_unlock_op at 0x10000042 (address error; called from f+4196352)"},
        {Services::kUnlockOp, 0x30000000, 0,
         "process 0: zavi_unlock_op on unmapped address 0x30000000 (called from f+4196352)"},
        // The text refuses a store, and so the word of an atomic service.
        {Services::kFetchOp, ZAVI_FETCH_INC, kText + 16,
         "process 0: zavi_fetch_op: a store to read-only address 0x00400010 (called from f+4196352)"},
        {Services::kFetchOp, 3, kText,
         "process 0: zavi_fetch_op: a store to read-only address 0x00400000 (called from f+4196352)"},
        {Services::kUnlockOp, kText + 8, 0,
         "process 0: zavi_unlock_op: a store to read-only address 0x00400008 (called from f+4196352)"},
    };
    const ElfImage image = Image();
    for (const Bad &c : cases) {
        SCOPED_TRACE(c.message);
        Services services(image, {});
        Guest g;
        g.Args(c.a0, c.a1);
        try {
            services.CarryOut(g, c.service);
            // Reached only if the service did not throw. The failure is recorded and the checks
            // below still run.
            ADD_FAILURE() << "no fault";
        } catch (const SimError &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(g.Read32(kWord), 5u);
        // The word that the read-only row with ZAVI_FETCH_INC aims at; it must still be zero.
        EXPECT_EQ(g.Read32(kText + 16), 0u);
        EXPECT_EQ(g.Reg(UC_MIPS_REG_PC), 0x400000u);
        EXPECT_TRUE(g.log.empty()) << g.log.front();  // nor through the caches
    }
}

// The first variable gives the mark that opens the stretch and the second the mark that ends the
// run. Marks are numbered from 0 by the calls, and the service returns the number, so one Services
// object has to serve all three calls.
TEST(Services, TheMarksNamedByTheEnvironmentDelimitTheStretchAndEndTheRun) {
    const ElfImage image = Image();
    Services services(image, {"ZAVI_1=1", "ZAVI_2=2"});
    Guest g;
    for (uint32_t mark = 0; mark < 2; ++mark) {
        services.CarryOut(g, Services::kMark);
        EXPECT_TRUE(g.Returned(mark));
    }
    EXPECT_EQ(g.log, Log{"MarkStretch"});  // at mark 1
    // The third call is mark 2, the end of the stretch, so it goes to the program's exit with
    // status 0 instead of returning.
    services.CarryOut(g, Services::kMark);
    EXPECT_TRUE(g.ToExit(0));
    EXPECT_EQ(g.log, (Log{"MarkStretch", "StopCounting"}));
    EXPECT_EQ(g.notes, (std::vector<std::string>{"process 0: mark 0 (stretch from mark 1 to mark 2)",
                                                 "process 0: mark 1 (stretch from mark 1 to mark 2)",
                                                 "process 0: mark 2 (stretch from mark 1 to mark 2)"}));
    EXPECT_EQ(g.service_calls[Services::kMark], 3u);
}

// The stretch is read from the environment the guest is given, never from the simulator's own: the first
// entry of each name counts, as getenv finds it, and a longer name that begins with it is another variable.
TEST(Services, TheMarksStretchIsTheGuestsEnvironmentsFirstEntryOfEachName) {
    setenv("ZAVI_2", "0", 1);  // the host's: would end the run at the first mark
    // Without the variables the stretch starts at mark 0 and its end is -1, which no mark reaches.
    // In the last row ZAVI_10 and the entry without an equals sign are passed over, 2x is read as
    // 2 and an empty value as 0.
    const struct {
        std::vector<std::string> env;
        const char *note;  // the first mark's
    } rows[] = {
        {{}, "process 0: mark 0 (stretch from mark 0 to mark -1)"},
        {{"ZAVI_2=3", "ZAVI_2=0"}, "process 0: mark 0 (stretch from mark 0 to mark 3)"},
        {{"ZAVI_10=5", "ZAVI_1", "ZAVI_1=2x", "ZAVI_2="}, "process 0: mark 0 (stretch from mark 2 to mark 0)"},
    };
    const ElfImage image = Image();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.note);
        Services services(image, row.env);
        Guest g;
        services.CarryOut(g, Services::kMark);
        EXPECT_EQ(g.notes, std::vector<std::string>{row.note});
    }
    // Restores the simulator's own environment for the tests that run after this one in the same
    // process.
    unsetenv("ZAVI_2");
}

// The guest is given the marks' variables of the host's environment, in its order, duplicates and all, and
// nothing else: no other ZAVI_ variable, none whose name only begins with a mark's.
TEST(Services, TheGuestsEnvironmentIsTheMarksVariablesOfTheHostsAlone) {
    // Laid out like environ, with a null pointer at the end. The entries that must be dropped
    // include a name without an equals sign, a name in lower case and one that only starts like a
    // mark's.
    const char *const host[] = {"PATH=/bin", "ZAVI_2=9",      "ZAVI_HOST_PIN=1", "ZAVI_TRACE=/tmp/t", "ZAVI_1=3",
                                "ZAVI_10=5", "ZAVI_1",        "ZAVI_=",          "ZAVI_2=0",          "zavi_1=4",
                                nullptr};
    EXPECT_EQ(Services::GuestEnvironment(host), (std::vector<std::string>{"ZAVI_2=9", "ZAVI_1=3", "ZAVI_2=0"}));
    // An empty environment is just the terminator.
    const char *const none[] = {nullptr};
    EXPECT_TRUE(Services::GuestEnvironment(none).empty());
}

TEST(Services, EntryPointsAndNames) {
    const ElfImage image = Image();
    const Services services(image, {});
    EXPECT_EQ(services.At(kText + 16 * Services::kFetchOp), Services::kFetchOp);
    // Only the exact entry address counts as a service: four bytes further on is still inside its
    // symbol but gives -1.
    EXPECT_EQ(services.At(kText + 16 * Services::kFetchOp + 4), -1);
    EXPECT_EQ(services.At(kExit), -1);
    EXPECT_STREQ(Services::Name(Services::kFetchOp), "zavi_fetch_op");
    EXPECT_EQ(Services::Names().size(), static_cast<size_t>(Services::kCount));
}

// The arguments are printed by their kind: addresses in hexadecimal, a null argument pointer as
// NULL, and yield's 0xffffffff as -1. A call that does not return to its caller here, such as wait
// or exit, shows a question mark for its result.
TEST(Services, TheTraceShowsEachCallWithItsArgumentsAndResult) {
    struct Traced {
        int32_t service;
        uint32_t a0, a1, a2;
        std::string line;
    };
    const std::vector<Traced> cases = {
        {Services::kFetchOp, ZAVI_FETCH_STORE, kWord, 1, "process 2: zavi_fetch_op(2, 0x10000040, 1) = 5"},
        {Services::kSpawn, 0x400100, 0, 0, "process 2: zavi_spawn(0x400100, NULL) = 1"},
        {Services::kWait, 0, 0, 0, "process 2: zavi_wait() = ?"},
        {Services::kYield, 0xffffffff, 0, 0, "process 2: zavi_yield(-1) = 0"},
        {Services::kExit, 0, 0, 0, "process 2: zavi_exit(0) = ?"},
        {Services::kMemfence, kWord, 0, 0, "process 2: zavi_memfence(0x10000040) = 0"},
    };
    const ElfImage image = Image();
    for (const Traced &c : cases) {
        SCOPED_TRACE(c.line);
        Services services(image, {});
        Guest g;
        // A process other than 0, so the lines show that the number comes from the caller.
        g.self = 2;
        // The call lines are written only while tracing is on, so it has to be set before the
        // service is carried out.
        g.tracing = true;
        g.Args(c.a0, c.a1, c.a2);
        services.CarryOut(g, c.service);
        EXPECT_EQ(g.notes, std::vector<std::string>{c.line});
    }
}

}  // namespace
