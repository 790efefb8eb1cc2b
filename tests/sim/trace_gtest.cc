// SimTrace alone: a few functions of each kind and the blocks a machine
// would report, the file parsed back with a small reader of its lines.
#include "output/trace.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace {

// (no symbol), a kernel, another, a barrier, a lock called by the flag's wait, a run-time call, the program.
const std::vector<Function> kFunctions = {
    {0, 0, "(no symbol)", kRest},          {0x100, 0x200, "bmod(double*)", kKernels},
    {0x200, 0x300, "bdiv(double*)", kKernels}, {0x300, 0x400, "zavi_barrier", kRuntime},
    {0x400, 0x500, "zavi_lock", kRuntime},  {0x500, 0x600, "zavi_flag_wait", kRuntime},
    {0x600, 0x700, "zavi_unlock", kRuntime}, {0x700, 0x800, "main", kRest},
};
enum { kNone, kBmod, kBdiv, kBarrier, kLock, kFlag, kUnlock, kMain };

struct Span {
    std::string name, cat;
    uint64_t ts_ns, dur_ns, cycles, calls;
    int tid;
};

// The file's spans, one per line as Write puts them (at 100 MHz a time is whole tens of nanoseconds).
std::vector<Span> SpansOf(const std::string &text) {
    std::vector<Span> spans;
    size_t at = 0;
    while ((at = text.find("\"ph\":\"X\"", at)) != std::string::npos) {
        const size_t line = text.rfind('\n', at) + 1;
        const std::string l = text.substr(line, text.find('\n', at) - line);
        char name[64] = {}, cat[32] = {};
        unsigned long long ts_us, ts_frac, dur_us, dur_frac, cycles, calls;
        int tid;
        EXPECT_EQ(sscanf(l.c_str(),
                         "{\"name\":\"%63[^\"]\",\"cat\":\"%31[^\"]\",\"ph\":\"X\",\"ts\":%llu.%llu,\"dur\":%llu.%llu,"
                         "\"pid\":0,\"tid\":%d,\"args\":{\"cycles\":%llu,\"calls\":%llu}}",
                         name, cat, &ts_us, &ts_frac, &dur_us, &dur_frac, &tid, &cycles, &calls),
                  9)
            << l;
        spans.push_back({name, cat, ts_us * 1000 + ts_frac, dur_us * 1000 + dur_frac, cycles, calls, tid});
        at = line + l.size();
    }
    return spans;
}

std::string Written(SimTrace &trace, const std::vector<uint64_t> &ends) {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    trace.Write(out, ends);
    fclose(out);
    std::string text(buffer, size);
    free(buffer);
    return text;
}

// A call of function f from `from` at clock, returning at `back`.
void Call(SimTrace &t, int32_t p, int32_t f, uint64_t at, uint64_t back, uint32_t ra = 0x780) {
    t.Block(p, kFunctions[static_cast<size_t>(f)].start, f, ra, at);
    t.Block(p, ra, kMain, 0, back);
}

TEST(SimTrace, PhasesCoverTheProcessAndKernelCallsCloserThanTheResolutionAreOneSpan) {
    SimTrace t(kFunctions, 100, 1000, 1000);
    t.Start(0, 0);
    t.Block(0, 0x700, kMain, 0, 10);
    Call(t, 0, kBmod, 500, 1500);
    Call(t, 0, kBmod, 2000, 3000);   // 500 after: merged
    Call(t, 0, kBmod, 4000, 5000);   // 1000 after: not
    Call(t, 0, kBdiv, 5100, 5200);   // another kernel: not
    Call(t, 0, kBdiv, 5300, 5400);   // merged with it
    const std::vector<Span> s = SpansOf(Written(t, {6000}));
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[0].name, "initialization");
    EXPECT_EQ(s[0].cat, "phase");
    EXPECT_EQ(s[0].cycles, 500u);
    EXPECT_EQ(s[1].name, "factorization");
    EXPECT_EQ(s[1].cycles, 5500u);
    EXPECT_EQ(s[0].dur_ns + s[1].dur_ns, 60000u);  // the whole process, at 100 MHz
    EXPECT_EQ(s[2].name, "bmod");
    EXPECT_EQ(s[2].cat, "kernel");
    EXPECT_EQ(s[2].ts_ns, 5000u);
    EXPECT_EQ(s[2].dur_ns, 25000u);  // 500 to 3000: the gap inside
    EXPECT_EQ(s[2].cycles, 2000u);   // the calls' own cycles
    EXPECT_EQ(s[2].calls, 2u);
    EXPECT_EQ(s[3].name, "bmod");
    EXPECT_EQ(s[3].calls, 1u);
    EXPECT_EQ(s[4].name, "bdiv");
    EXPECT_EQ(s[4].calls, 2u);
    EXPECT_EQ(s[4].cycles, 200u);
}

TEST(SimTrace, ACallBetweenTwoKernelCallsKeepsThemApartAndWaitsNestByTheOutermostCall) {
    SimTrace t(kFunctions, 100, 1000, 1000);
    t.Start(0, 0);
    Call(t, 0, kBmod, 0, 100);
    // The flag's wait, which takes the lock inside: one flag span, the lock not apart.
    t.Block(0, 0x500, kFlag, 0x790, 150);
    t.Block(0, 0x400, kLock, 0x540, 160);
    t.Block(0, 0x540, kFlag, 0x790, 170);
    t.Block(0, 0x790, kMain, 0, 300);
    Call(t, 0, kBmod, 350, 400);
    // A run-time call inside a kernel call is its child.
    t.Block(0, 0x100, kBmod, 0x780, 500);
    t.Block(0, 0x600, kUnlock, 0x150, 550);
    t.Block(0, 0x150, kBmod, 0x780, 560);
    t.Block(0, 0x780, kMain, 0, 600);
    const std::vector<Span> s = SpansOf(Written(t, {700}));
    std::vector<std::string> names;
    for (const Span &x : s) names.push_back(x.name + ":" + x.cat + ":" + std::to_string(x.cycles));
    // The phases (their cycles), then in time order; at one time the longer first.
    EXPECT_EQ(names, (std::vector<std::string>{"factorization:phase:700", "bmod:kernel:100",
                                               "zavi_flag_wait:flag:150", "bmod:kernel:150",
                                               "zavi_unlock:runtime:10"}));
    EXPECT_EQ(s[3].calls, 2u);  // 350-400 and 500-600: merged, the unlock inside
    EXPECT_EQ(s[3].dur_ns, 2500u);
}

TEST(SimTrace, APastTheCapTraceSaysSoOncePerTrackAndCountsWhatItLeftOut) {
    SimTrace t(kFunctions, 100, 1, 3);
    t.Start(0, 0);
    t.Start(1, 0);
    for (uint64_t k = 0; k < 5; ++k) Call(t, 0, kBarrier, 100 * k, 100 * k + 10);
    Call(t, 1, kBarrier, 0, 10);
    const std::string text = Written(t, {1000, 1000});
    EXPECT_TRUE(t.capped());
    // Kept: three of process 0's waits, and the phases whatever the cap; left out: two, and process 1's.
    EXPECT_EQ(t.dropped(), 3u);
    EXPECT_NE(text.find("\"capped\":true,\"cap\":3,\"dropped\":3"), std::string::npos) << text;
    size_t cuts = 0;
    for (size_t at = 0; (at = text.find("\"trace capped\"", at)) != std::string::npos; ++at) ++cuts;
    EXPECT_EQ(cuts, 2u);
    const std::vector<Span> s = SpansOf(text);
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[0].name, "initialization");  // no kernel call: the whole process
    EXPECT_EQ(s[0].cycles, 1000u);
}

TEST(SimTrace, TheFactorizationStartsWithTheRunsFirstKernelCallOrTheSpanUnderWayThen) {
    SimTrace t(kFunctions, 100, 1, 100);
    for (int32_t p = 0; p < 4; ++p) t.Start(p, p == 3 ? 2000 : 0);
    Call(t, 1, kBarrier, 0, 900);
    Call(t, 1, kBarrier, 950, 1500);  // under way at 1000: the factorization starts with it
    Call(t, 2, kBarrier, 100, 200);
    Call(t, 2, kBarrier, 1100, 1200);  // after: the factorization starts at 1000, in the gap
    Call(t, 0, kBmod, 1000, 1800);     // the first kernel call, of process 0
    Call(t, 1, kBmod, 1600, 1700);
    const std::vector<Span> s = SpansOf(Written(t, {3000, 3000, 3000, 3000}));
    std::vector<std::string> phases;
    for (const Span &x : s)
        if (x.cat == "phase")
            phases.push_back(std::to_string(x.tid) + ":" + x.name + ":" + std::to_string(x.ts_ns / 10) + "+" +
                             std::to_string(x.cycles));
    // Process 3 starts after it: all its time is the factorization's.
    EXPECT_EQ(phases, (std::vector<std::string>{"0:initialization:0+1000", "0:factorization:1000+2000",
                                                "1:initialization:0+950", "1:factorization:950+2050",
                                                "2:initialization:0+1000", "2:factorization:1000+2000",
                                                "3:factorization:2000+1000"}));
}

TEST(SimTrace, UncappedSaysSoAndTimesAreCutToNanosecondsAtAnyClock) {
    SimTrace t(kFunctions, 3, 1, 100);
    t.Start(0, 0);
    Call(t, 0, kBmod, 1, 2);  // 333 ns to 666 ns: the span 333 ns, its end no later than the phase's
    const std::string text = Written(t, {4});
    EXPECT_NE(text.find("\"capped\":false,\"cap\":100,\"dropped\":0"), std::string::npos);
    const std::vector<Span> s = SpansOf(text);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[2].name, "bmod");
    EXPECT_EQ(s[2].ts_ns, 333u);
    EXPECT_EQ(s[2].dur_ns, 333u);
    EXPECT_EQ(s[1].ts_ns + s[1].dur_ns, 1333u);
}

TEST(SimTrace, TheWaitFunctionsHaveTheirKinds) {
    const struct {
        const char *name;
        Category category;
        TraceKind kind;
    } cases[] = {
        {"zavi_barrier", kRuntime, TraceKind::kBarrier},  {"zavi_lock", kRuntime, TraceKind::kLock},
        {"zavi_psema", kRuntime, TraceKind::kSemaphore},  {"zavi_flag_wait", kRuntime, TraceKind::kFlag},
        {"zavi_flag_set", kRuntime, TraceKind::kFlag},    {"zavi_flag_init", kRuntime, TraceKind::kRuntime},
        {"zavi_unlock", kRuntime, TraceKind::kRuntime},   {"zavi_barrier_init", kRuntime, TraceKind::kRuntime},
        {"bmod(double*)", kKernels, TraceKind::kKernel},  {"zavi_barrier", kRest, TraceKind::kOther},
    };
    for (const auto &c : cases) EXPECT_EQ(TraceKindOf({0, 4, c.name, c.category}), c.kind) << c.name;
}

}  // namespace
