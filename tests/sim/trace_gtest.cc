// SimTrace alone: a few functions of each kind and the blocks a machine
// would report, the file parsed back with a small reader of its lines.
#include "output/trace.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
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

// One event of the file, as Write puts them: one a line.
struct Line {
    std::string ph, name, cat, text;
    uint64_t ps = 0;  // its time
    int tid = -1;
};

std::string Member(const std::string &line, const std::string &key) {
    const size_t at = line.find("\"" + key + "\":");
    if (at == std::string::npos) return "";
    size_t from = at + key.size() + 3, to = from;
    if (line[from] == '"') return line.substr(from + 1, line.find('"', from + 1) - from - 1);
    while (to < line.size() && line[to] != ',' && line[to] != '}') ++to;
    return line.substr(from, to - from);
}

std::vector<Line> LinesOf(const std::string &text) {
    std::vector<Line> lines;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        Line l;
        l.text = text.substr(at, end - at);
        l.ph = Member(l.text, "ph");
        if (l.ph.empty() || l.ph == "M") continue;
        l.name = Member(l.text, "name");
        l.cat = Member(l.text, "cat");
        l.tid = std::stoi(Member(l.text, "tid"));
        const std::string ts = Member(l.text, "ts");
        const size_t dot = ts.find('.');
        EXPECT_EQ(ts.size() - dot, 7u) << l.text;  // picoseconds
        l.ps = std::stoull(ts.substr(0, dot)) * 1000000 + std::stoull(ts.substr(dot + 1));
        lines.push_back(l);
    }
    return lines;
}

struct Span {
    std::string name, cat;
    uint64_t ts_ps, dur_ps, cycles, calls;  // a kernel's calls and own cycles from its counter; else its length
    int tid;
};

// The file's spans in the order their begins come (at 100 MHz a cycle is 10 000 ps), paired by a stack per track.
std::vector<Span> SpansOf(const std::string &text) {
    std::vector<Span> spans;
    std::vector<std::vector<size_t>> open;
    for (const Line &l : LinesOf(text)) {
        if (open.size() <= static_cast<size_t>(l.tid)) open.resize(static_cast<size_t>(l.tid) + 1);
        std::vector<size_t> &stack = open[static_cast<size_t>(l.tid)];
        if (l.ph == "B") {
            stack.push_back(spans.size());
            spans.push_back({l.name, l.cat, l.ps, 0, 0, 0, l.tid});
        } else if (l.ph == "E") {
            EXPECT_FALSE(stack.empty()) << l.text;
            if (stack.empty()) continue;
            Span &s = spans[stack.back()];
            stack.pop_back();
            EXPECT_EQ(s.name, l.name) << l.text;
            s.dur_ps = l.ps - s.ts_ps;
            if (s.cat != "kernel") s.cycles = s.dur_ps / 10000, s.calls = 1;
        } else if (l.ph == "C" && l.name == "kernels" && !stack.empty()) {
            Span &s = spans[stack.back()];
            if (s.ts_ps == l.ps && s.cat == "kernel") {
                s.calls = std::stoull(Member(l.text, "calls"));
                s.cycles = std::stoull(Member(l.text, "cycles"));
            }
        }
    }
    for (const std::vector<size_t> &stack : open) EXPECT_TRUE(stack.empty());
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
    EXPECT_EQ(s[0].dur_ps + s[1].dur_ps, 60000000u);  // the whole process, at 100 MHz
    EXPECT_EQ(s[2].name, "bmod");
    EXPECT_EQ(s[2].cat, "kernel");
    EXPECT_EQ(s[2].ts_ps, 5000000u);
    EXPECT_EQ(s[2].dur_ps, 25000000u);  // 500 to 3000: the gap inside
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
    EXPECT_EQ(s[3].dur_ps, 2500000u);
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
    // Each track shows where it was cut, to its end: process 0 after its third wait, process 1 from its start.
    const std::vector<Span> s = SpansOf(text);
    std::vector<std::string> spans;
    for (const Span &x : s) spans.push_back(std::to_string(x.tid) + ":" + x.name + ":" + std::to_string(x.ts_ps / 10000));
    EXPECT_EQ(spans, (std::vector<std::string>{"0:initialization:0", "0:zavi_barrier:0", "0:zavi_barrier:100",
                                               "0:zavi_barrier:200", "0:trace capped:300", "1:initialization:0",
                                               "1:trace capped:0"}));
    EXPECT_EQ(s[0].cycles, 1000u);  // no kernel call: the whole process
    EXPECT_EQ(s[4].dur_ps, 7000000u);
    EXPECT_NE(text.find("\"name\":\"lu (zavi-sim) (trace capped)\""), std::string::npos);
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
            phases.push_back(std::to_string(x.tid) + ":" + x.name + ":" + std::to_string(x.ts_ps / 10000) + "+" +
                             std::to_string(x.cycles));
    // Process 3 starts after it: all its time is the factorization's.
    EXPECT_EQ(phases, (std::vector<std::string>{"0:initialization:0+1000", "0:factorization:1000+2000",
                                                "1:initialization:0+950", "1:factorization:950+2050",
                                                "2:initialization:0+1000", "2:factorization:1000+2000",
                                                "3:factorization:2000+1000"}));
}

TEST(SimTrace, UncappedSaysSoAndTimesAreCutToPicosecondsAtAnyClock) {
    SimTrace t(kFunctions, 3, 1, 100);
    t.Start(0, 0);
    Call(t, 0, kBmod, 1, 2);  // 333 333 ps to 666 666 ps: its end no later than the phase's
    const std::string text = Written(t, {4});
    EXPECT_NE(text.find("\"capped\":false,\"cap\":100,\"dropped\":0"), std::string::npos);
    const std::vector<Span> s = SpansOf(text);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[2].name, "bmod");
    EXPECT_EQ(s[2].ts_ps, 333333u);
    EXPECT_EQ(s[2].dur_ps, 333333u);
    EXPECT_EQ(s[1].ts_ps + s[1].dur_ps, 1333333u);
    // At the fastest clock every cycle still has a time of its own.
    SimTrace fast(kFunctions, 1000000, 1, 100);
    fast.Start(0, 0);
    Call(fast, 0, kBmod, 7, 8);
    EXPECT_EQ(SpansOf(Written(fast, {9}))[2].dur_ps, 1u);
}

// Two processes of a run: main spawns 1, both take the lock (1 first), meet at a barrier (main arrives last),
// 1 ends and main's zavi_wait returns with it.
TEST(SimTrace, FlowsLinkASpawnABarriersLastArrivalAndAnEndToWhereTheyLeadAndTracksTakeTheReportsNumbers) {
    SimTrace t(kFunctions, 100, 1, 1000);
    t.Start(0, 0);
    t.Block(0, 0x700, kMain, 0, 10);
    t.Start(1, 100);
    t.Instant(0, "process", "spawn", 100, 1);
    Call(t, 1, kLock, 150, 160);
    Call(t, 0, kLock, 200, 220);
    t.Block(1, 0x300, kBarrier, 0x780, 300);
    t.Arrival(1, 0x1000);
    t.Block(0, 0x300, kBarrier, 0x780, 400);
    t.Arrival(0, 0x1000);
    t.Block(0, 0x780, kMain, 0, 410);  // main, the last to arrive, leaves and has released 1
    t.Block(1, 0x780, kMain, 0, 450);
    t.Joining(0, 500);
    t.End(1, 600);
    t.Joined(0, 1, 600);
    const std::string text = Written(t, {700, 600});
    std::vector<std::string> flows;
    for (const Line &l : LinesOf(text))
        if (l.ph == "s" || l.ph == "f")
            flows.push_back(l.ph + " " + l.name + " " + std::to_string(l.tid) + " " + std::to_string(l.ps / 10000) + " " +
                            Member(l.text, "id"));
    EXPECT_EQ(flows, (std::vector<std::string>{"s spawned 0 100 2", "s released 0 410 1", "f ended 0 600 3",
                                               "f spawned 1 100 2", "f released 1 450 1", "s ended 1 600 3"}));
    EXPECT_NE(text.find("\"tid\":0,\"args\":{\"name\":\"Proc 1 (process 0)\"}"), std::string::npos) << text;
    EXPECT_NE(text.find("\"tid\":1,\"args\":{\"name\":\"Proc 0 (process 1)\"}"), std::string::npos) << text;
    // Each flow's end lies where its span ends or begins: the release's in the barrier's wait, the spawn's in
    // 1's first span, the end's in its last.
    const std::vector<Line> lines = LinesOf(text);
    const auto next = [&](const std::string &flow) {
        const auto at = std::find_if(lines.begin(), lines.end(),
                                     [&](const Line &l) { return l.text.find(flow) != std::string::npos; });
        return at == lines.end() || at + 1 == lines.end() ? std::string() : (at + 1)->ph + " " + (at + 1)->name;
    };
    EXPECT_EQ(next("\"ph\":\"f\",\"bp\":\"e\",\"id\":1,"), "E zavi_barrier");
    EXPECT_EQ(next("\"ph\":\"s\",\"id\":1,"), "E zavi_barrier");
    EXPECT_EQ(next("\"ph\":\"s\",\"id\":3,"), "E initialization");  // no kernel ran: all of it
    EXPECT_EQ(next("\"ph\":\"f\",\"bp\":\"e\",\"id\":3,"), "E zavi_wait");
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
