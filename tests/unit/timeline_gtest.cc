// The timeline's writer alone (runtime/zavi_timeline.h): tracks handed to it
// as a recorder would, the file read back line by line (one event a line).
#include "zavi_timeline.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "zavi_wait_points.h"

namespace {

using zavi_timeline::Span;
using zavi_timeline::Trace;
using zavi_timeline::Track;

// Renders through the writer's FILE interface into memory, so the tests compare text without a
// temporary file.
std::string Written(const Trace &trace) {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    zavi_timeline::Write(out, trace);
    // The stream must be closed before buffer and size are read: open_memstream brings them up to
    // date only on a flush or close. The buffer then belongs to the caller, hence the free once
    // the text is copied.
    fclose(out);
    std::string text(buffer, size);
    free(buffer);
    return text;
}

// A member's text in one line of the file ("" where it has none).
std::string Member(const std::string &line, const std::string &key) {
    // Takes the first match in the line, with the quotes and colon as part of the pattern, so "id"
    // does not match inside "tid".
    const size_t at = line.find("\"" + key + "\":");
    if (at == std::string::npos) return "";
    // The 3 skips the two quotes and the colon around the key: for "ph":"B" at position 0, from is
    // 5, the opening quote of the value.
    size_t from = at + key.size() + 3, to = from;
    if (line[from] == '"') {
        // A string value is returned with both its quotes, which is why callers compare with
        // "\"M\"" and read the phase letter at index 1. The scan ends at the next quote, so it
        // suits names without escaped quotes.
        to = line.find('"', from + 1) + 1;
    } else {
        while (to < line.size() && line[to] != ',' && line[to] != '}') ++to;
    }
    return line.substr(from, to - from);
}

// The events of one track but the metadata, each as "ph name ts".
std::vector<std::string> Events(const std::string &text, int tid) {
    std::vector<std::string> events;
    size_t at = 0;
    // Only text closed by a newline counts as a line. The events keep the order of the file, and
    // the tests rely on that to check nesting among events with equal times.
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text.substr(at, end - at);
        const std::string ph = Member(line, "ph");
        // Lines without a phase, such as the one holding otherData, are dropped here along with
        // metadata. The tid is compared as text, since Member returns the raw characters.
        if (ph.empty() || ph == "\"M\"" || Member(line, "tid") != std::to_string(tid)) continue;
        std::string event(1, ph[1]);
        event.append(" ").append(Member(line, "name")).append(" ").append(Member(line, "ts"));
        events.push_back(event);
    }
    return events;
}

// One track of spans at times in whole units of 10^-3 microseconds.
Trace OneTrack(const std::vector<Span> &spans, std::vector<std::string> names) {
    Trace trace;
    trace.source = "test";
    trace.program.push_back('p');  // (an assignment of a short literal trips GCC 12's -Wrestrict)
    trace.names = std::move(names);
    Track &t = trace.tracks.emplace_back();
    t.spans = spans;
    // Ends at 100.000 in the file's units, later than the spans of the nesting cases, so the
    // track's end cuts none of them.
    t.end = 100000;
    return trace;
}

// Each span gives begin, end, index into names, category and nesting level. The cases hand spans
// over in orders that differ from the expected output, so the writer has to sort them, and events
// that share a time show how ties are settled.
TEST(Timeline, SpansAreWrittenAsBeginsAndEndsInTheirNestingOrder) {
    const struct {
        const char *what;
        std::vector<Span> spans;
        std::vector<std::string> events;
    } cases[] = {
        {"a span that begins where another ends is beside it",
         {{0, 1000, 0, zavi_timeline::kPhase, 2}, {1000, 2000, 1, zavi_timeline::kBarrier, 2}},
         {"B \"a\" 0.000", "E \"a\" 1.000", "B \"b\" 1.000", "E \"b\" 2.000"}},
        {"a span within another, handed over after it closed, is inside",
         {{1500, 1700, 1, zavi_timeline::kLock, 3}, {1000, 2000, 0, zavi_timeline::kFlag, 2}},
         {"B \"a\" 1.000", "B \"b\" 1.500", "E \"b\" 1.700", "E \"a\" 2.000"}},
        {"of two spans with the same times the lower level holds the other",
         {{1000, 2000, 1, zavi_timeline::kKernel, 2}, {1000, 2000, 0, zavi_timeline::kPhase, 0}},
         {"B \"a\" 1.000", "B \"b\" 1.000", "E \"b\" 2.000", "E \"a\" 2.000"}},
        {"a zero-length span comes after a span that ends at its time and before one that begins there",
         {{0, 1000, 0, zavi_timeline::kPhase, 2}, {1000, 3000, 1, zavi_timeline::kPhase, 2},
          {1000, 1000, 2, zavi_timeline::kRuntime, 2}},
         {"B \"a\" 0.000", "E \"a\" 1.000", "B \"z\" 1.000", "E \"z\" 1.000", "B \"b\" 1.000", "E \"b\" 3.000"}},
        {"a span that would end past its holder is cut to fit",
         {{0, 1000, 0, zavi_timeline::kPhase, 0}, {500, 1500, 1, zavi_timeline::kKernel, 2}},
         {"B \"a\" 0.000", "B \"b\" 0.500", "E \"b\" 1.000", "E \"a\" 1.000"}},
    };
    for (const auto &c : cases) {
        Trace trace = OneTrack(c.spans, {"a", "b", "z"});
        EXPECT_EQ(Events(Written(trace), 0), c.events) << c.what;
    }
}

TEST(Timeline, ATrackStartsOnTheRunsAxisAndACappedOneSaysWhereItWasCutInSpansThatNest) {
    Trace trace = OneTrack({{2000, 5000, 0, zavi_timeline::kPhase, 0}, {5000, 9000, 1, zavi_timeline::kPhase, 0},
                            {2500, 3000, 2, zavi_timeline::kBarrier, 2}},
                           {"initialization", "factorization", "zavi_barrier"});
    Track &t = trace.tracks[0];
    t.tid = 3;
    t.start = 2000;
    // The track starts at 2000 and is cut at 4000, inside the first phase, which lasts until 5000.
    // The capped stretch from 4000 to 9000 therefore has to be split at 5000, giving one piece
    // inside each phase; a single span would cross the phase boundary and break the nesting.
    t.end = 9000;
    t.capped = true;
    t.cut = 4000;
    trace.dropped = 7;
    trace.end = 9000;
    const std::string text = Written(trace);
    EXPECT_EQ(Events(text, 3),
              (std::vector<std::string>{"B \"not started\" 0.000", "E \"not started\" 2.000", "B \"initialization\" 2.000",
                                        "B \"zavi_barrier\" 2.500", "E \"zavi_barrier\" 3.000", "B \"trace capped\" 4.000",
                                        "E \"trace capped\" 5.000", "E \"initialization\" 5.000",
                                        "B \"factorization\" 5.000", "B \"trace capped\" 5.000",
                                        "E \"trace capped\" 9.000", "E \"factorization\" 9.000"}));
    EXPECT_NE(text.find("\"args\":{\"name\":\"p (trace capped)\"}"), std::string::npos) << text;
    // The dropped count set above and the run's end appear only in this summary, the end in the
    // same three-decimal form as the event times.
    EXPECT_NE(text.find("\"otherData\":{\"source\":\"test\",\"capped\":true,\"cap\":2000000,\"dropped\":7,\"processes\":1,"
                        "\"end\":9.000}"),
              std::string::npos)
        << text;
}

TEST(Timeline, FlowsAreNumberedAndBoundToTheSpanThatEndsOrBeginsAtTheirTime) {
    Trace trace;
    trace.names = {"zavi_barrier", "between barriers"};
    for (int32_t k = 0; k < 3; ++k) {
        Track &t = trace.tracks.emplace_back();
        t.tid = k;
        t.end = 10000;
        // The barrier spans end at 4000, 5000 and 6000 for processes 0, 1 and 2, the same times
        // the releases below carry, so each flow end finds a span to bind to.
        t.spans = {{1000, 4000 + 1000 * k, 0, zavi_timeline::kBarrier, 2}, {4000 + 1000 * k, 10000, 1, zavi_timeline::kPhase, 2}};
    }
    // At one barrier process 1 arrived last and released 0 and 2; at another 2 released 0; at a third the last
    // arrival is not there (the cap left it out), and no flow is made up.
    trace.AddReleases({{0, 0x40, 0, 4000, false}, {1, 0x40, 0, 5000, true}, {2, 0x40, 0, 6000, false},
                       {0, 0x80, 0, 4000, false}, {2, 0x80, 0, 6000, true}, {0, 0xc0, 0, 4000, false},
                       {1, 0xc0, 0, 5000, false}});
    // The first barrier gives two links, 1 to 0 and 1 to 2, the second gives one, 2 to 0, and the
    // third none: three in all.
    ASSERT_EQ(trace.links.size(), 3u);
    const std::string text = Written(trace);
    EXPECT_EQ(Events(text, 1), (std::vector<std::string>{"B \"zavi_barrier\" 1.000", "s \"released\" 5.000",
                                                          "s \"released\" 5.000", "E \"zavi_barrier\" 5.000",
                                                          "B \"between barriers\" 5.000", "E \"between barriers\" 10.000"}));
    // Released by 1 at one barrier and by 2 at the other.
    EXPECT_EQ(Events(text, 0), (std::vector<std::string>{"B \"zavi_barrier\" 1.000", "f \"released\" 4.000",
                                                          "f \"released\" 4.000", "E \"zavi_barrier\" 4.000",
                                                          "B \"between barriers\" 4.000", "E \"between barriers\" 10.000"}));
    // Process 2 was released at the first barrier and was the releaser at the second, so its track
    // has one arriving and one leaving flow, both before its barrier span ends.
    EXPECT_EQ(Events(text, 2)[1], "f \"released\" 6.000");
    EXPECT_EQ(Events(text, 2)[2], "s \"released\" 6.000");
    EXPECT_NE(text.find("\"ph\":\"f\",\"bp\":\"e\",\"id\":1,"), std::string::npos);
    // A link that binds to the span beginning at its time comes after it.
    trace.links = {{zavi_timeline::kProcess, trace.Name("spawned"), 0, 2, 1000, 6000, false, false}};
    EXPECT_EQ(Events(Written(trace), 2)[3], "f \"spawned\" 6.000");
}

TEST(Timeline, TracksAreNamedByTheReportsNumbersAndSortedByThem) {
    Trace trace;
    for (const int32_t number : {2, -1, 0}) {
        Track &t = trace.tracks.emplace_back();
        // The tid is the track's position, independent of number: the track numbered 2 has tid 0.
        t.tid = static_cast<int32_t>(trace.tracks.size() - 1);
        t.number = number;
    }
    const std::string text = Written(trace);
    // A track numbered -1 gets no "Proc" name and sorts after the numbered ones, here at 3, behind
    // number 2.
    for (const char *line : {"\"tid\":0,\"args\":{\"name\":\"Proc 2 (process 0)\"}", "\"tid\":0,\"args\":{\"sort_index\":2}",
                             "\"tid\":1,\"args\":{\"name\":\"process 1\"}", "\"tid\":1,\"args\":{\"sort_index\":3}",
                             "\"tid\":2,\"args\":{\"name\":\"Proc 0 (process 2)\"}"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

TEST(Timeline, TheVocabularyIsOneForBothSides) {
    const struct {
        int32_t kind;
        const char *name;
        zavi_timeline::Category category;
    } waits[] = {{ZAVI_TRACE_BARRIER, "zavi_barrier", zavi_timeline::kBarrier}, {ZAVI_TRACE_LOCK, "zavi_lock", zavi_timeline::kLock},
                 {ZAVI_TRACE_SEMA, "zavi_psema", zavi_timeline::kSemaphore},  {ZAVI_TRACE_FLAG, "zavi_flag_wait", zavi_timeline::kFlag},
                 {ZAVI_TRACE_JOIN, "zavi_wait", zavi_timeline::kRuntime}};
    for (const auto &w : waits) {
        EXPECT_STREQ(zavi_timeline::WaitName(w.kind), w.name);
        EXPECT_EQ(zavi_timeline::WaitCategory(w.kind), w.category);
        // The category must come out the same from the name as from the kind, so spans from either
        // source are classed alike.
        EXPECT_EQ(zavi_timeline::RuntimeCategory(w.name), w.category) << w.name;
    }
    EXPECT_EQ(zavi_timeline::RuntimeCategory("zavi_flag_set"), zavi_timeline::kFlag);
    // Sharing a prefix is not enough: zavi_flag_set is classed as a flag call, while
    // zavi_flag_init falls into the general runtime category, as does zavi_unlock.
    EXPECT_EQ(zavi_timeline::RuntimeCategory("zavi_flag_init"), zavi_timeline::kRuntime);
    EXPECT_EQ(zavi_timeline::RuntimeCategory("zavi_unlock"), zavi_timeline::kRuntime);
    EXPECT_STREQ(zavi_timeline::MarkName(ZAVI_TRACE_MARK_ID), "zavi_simulation_mark_id");
    EXPECT_STREQ(zavi_timeline::CategoryName(zavi_timeline::kSemaphore), "semaphore");
    // The result includes the enclosing quotes; the inner quote and the backslash each gain a
    // backslash, and the newline becomes a four-digit lowercase hex escape, so an event stays on
    // one line.
    EXPECT_EQ(zavi_timeline::Quoted("a\"b\\c\n"), "\"a\\\"b\\\\c\\u000a\"");
}

}  // namespace
