// The timeline's writer (zavi_timeline.h): each track's spans put into their
// nesting order and written as begin and end events, the points merged in,
// the flows numbered, the cap's marks and the metadata added.
#include "zavi_timeline.h"

#include <inttypes.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "zavi_wait_points.h"

namespace zavi_timeline {

namespace {

// Expanded from the same list as the Category enum, so a category's value is its index here, and a
// category added to the list gets its name without a change in this file.
const char *const kCategoryNames[] = {
#define ZAVI_TIMELINE_NAME(id, name) name,
    ZAVI_TIMELINE_CATEGORIES(ZAVI_TIMELINE_NAME)
#undef ZAVI_TIMELINE_NAME
};

struct Wait {
    int32_t kind;
    const char *name;
    Category category;
};
// The join entry has to stay at index 4, because WaitOf returns kWaits[4] for a kind it does not
// find.
constexpr Wait kWaits[] = {
    {ZAVI_TRACE_BARRIER, "zavi_barrier", kBarrier}, {ZAVI_TRACE_LOCK, "zavi_lock", kLock},
    {ZAVI_TRACE_SEMA, "zavi_psema", kSemaphore},    {ZAVI_TRACE_FLAG, "zavi_flag_wait", kFlag},
    {ZAVI_TRACE_JOIN, "zavi_wait", kRuntime},
};

// A kind outside the table, such as a mark's (5 to 7), reads as the join's entry: "zavi_wait",
// category runtime.
const Wait &WaitOf(int32_t kind) {
    for (const Wait &w : kWaits)
        if (w.kind == kind) return w;
    return kWaits[4];
}

// One begin or end of a span, in the order written.
struct Edge {
    int64_t time;
    // An index into the spans as Nest has sorted them, so the vector must keep its order until the
    // edges are written.
    size_t span;
    bool begin;
};

// The spans as begin and end events in nesting order: sorted by start, a
// zero-length span before the longer ones that start with it, then the
// longer first and, at the same times, the lower level first; each span
// closes the open ones that end by its start. A span that would end past
// the one it starts in (no recorder makes one) is cut to fit.
std::vector<Edge> Nest(std::vector<Span> &spans) {
    // Of the spans [10,20], [10,10] and [10,30], the order becomes [10,10], [10,30], [10,20]: the
    // key's second part puts the zero-length one first, and the negated end puts the longer before
    // the shorter.
    std::stable_sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) {
        const bool za = a.end == a.start, zb = b.end == b.start;
        return std::make_tuple(a.start, !za, -a.end, a.level) < std::make_tuple(b.start, !zb, -b.end, b.level);
    });
    std::vector<Edge> edges;
    edges.reserve(spans.size() * 2);
    std::vector<size_t> open;
    for (size_t k = 0; k < spans.size(); ++k) {
        Span &s = spans[k];
        // With <=, a span that ends at 20 is closed before one that starts at 20 opens, so the two
        // are neighbours, not parent and child. It also closes a zero-length span before the next
        // one of its time begins.
        while (!open.empty() && spans[open.back()].end <= s.start) {
            edges.push_back({spans[open.back()].end, open.back(), false});
            open.pop_back();
        }
        // Comparing with the innermost open span is enough, since each open span already ends no
        // later than the one below it. With [0,50] open, [40,60] becomes [40,50]. The cut is made
        // in the caller's span, which WriteEdge later reads for the end time.
        if (!open.empty() && s.end > spans[open.back()].end) s.end = spans[open.back()].end;
        edges.push_back({s.start, k, true});
        open.push_back(k);
    }
    // The spans still open are closed from the innermost outwards, as begin and end events must
    // pair like a stack.
    for (; !open.empty(); open.pop_back()) edges.push_back({spans[open.back()].end, open.back(), false});
    return edges;
}

void String(FILE *out, const std::string &text) { fputs(Quoted(text).c_str(), out); }

class Writer {
public:
    Writer(FILE *out, const Trace &trace) : out_(out), trace_(trace) {}

    void Time(int64_t t) {
        if (t < 0) t = 0;
        // Whole and fractional parts are split in integers, so no digit is lost to floating point:
        // with 3 decimals 12345 gives 12.345 and 5 gives 0.005, the zero padding keeping the
        // places.
        int64_t unit = 1;
        for (int d = 0; d < trace_.decimals; ++d) unit *= 10;
        fprintf(out_, "%" PRId64 ".%0*" PRId64, t / unit, trace_.decimals, t % unit);
    }

    // The start of an event: its name, category and phase.
    void Head(int32_t name, Category category, char ph) {
        // The comma comes first, so an event must already stand in the array; Write puts
        // process_name there before any other.
        fputs(",\n{\"name\":", out_);
        String(out_, trace_.names[static_cast<size_t>(name)]);
        fprintf(out_, ",\"cat\":\"%s\",\"ph\":\"%c\"", CategoryName(category), ph);
    }

    void Where(int64_t time, int32_t tid) {
        fputs(",\"ts\":", out_);
        Time(time);
        fprintf(out_, ",\"pid\":%" PRId64 ",\"tid\":%" PRId32, trace_.pid, tid);
    }

    void WriteEdge(const Span &s, bool begin, int32_t tid) {
        Head(s.name, s.category, begin ? 'B' : 'E');
        Where(begin ? s.start : s.end, tid);
        fputc('}', out_);
    }

    void WritePoint(const Point &p, int32_t tid) {
        Head(p.name, p.category, p.ph);
        if (p.ph == 'i') fputs(",\"s\":\"t\"", out_);
        // Binds the flow's end to the span that encloses it; by default the format would bind it
        // to the next span that starts.
        if (p.ph == 'f') fputs(",\"bp\":\"e\"", out_);
        if (p.ph == 's' || p.ph == 'f') fprintf(out_, ",\"id\":%" PRId32, p.id);
        Where(p.time, tid);
        if (p.args > 0) {
            fputs(",\"args\":{", out_);
            // The count is not checked here: p.args must be at most Point::kMostArgs, the size of
            // the array.
            for (int32_t k = 0; k < p.args; ++k) {
                if (k > 0) fputc(',', out_);
                String(out_, p.arg[k].key);
                fprintf(out_, ":%" PRId64, p.arg[k].value);
            }
            fputc('}', out_);
        }
        fputc('}', out_);
    }

    // With text the value is a JSON string and number is ignored; with a null text the number is
    // written. The name and key go out unescaped, so they must be plain literals.
    void Metadata(const char *name, int32_t tid, const char *key, const std::string *text, int64_t number) {
        fprintf(out_, ",\n{\"name\":\"%s\",\"ph\":\"M\",\"pid\":%" PRId64 ",\"tid\":%" PRId32 ",\"args\":{\"%s\":", name,
                trace_.pid, tid, key);
        if (text)
            String(out_, *text);
        else
            fprintf(out_, "%" PRId64, number);
        fputs("}}", out_);
    }

    // A track's events: the spans' edges in order, each point before the
    // first edge of its time or after the last one.
    void Events(Track &track) {
        // Nest has to run before any edge is written, since it both reorders and trims
        // track.spans.
        const std::vector<Edge> edges = Nest(track.spans);
        // At one time the points marked before_ends come first, which lets the merge below go
        // through the list once. The stable sort keeps otherwise equal points in the order they
        // were added.
        std::stable_sort(track.points.begin(), track.points.end(), [](const Point &a, const Point &b) {
            return a.time != b.time ? a.time < b.time : a.before_ends > b.before_ends;
        });
        size_t p = 0;
        for (const Edge &e : edges) {
            for (; p < track.points.size(); ++p) {
                const Point &point = track.points[p];
                // If one span ends at 20 and another begins there, a point at 20 with before_ends
                // is written ahead of both edges; one without it waits for the first edge later
                // than 20.
                if (point.time > e.time || (point.time == e.time && !point.before_ends)) break;
                WritePoint(point, track.tid);
            }
            WriteEdge(track.spans[e.span], e.begin, track.tid);
        }
        // What remains lies after the last edge, or is the whole list when the track has no spans.
        for (; p < track.points.size(); ++p) WritePoint(track.points[p], track.tid);
    }

private:
    FILE *out_;
    const Trace &trace_;
};

// The span "trace capped" from a capped track's cut to its end, in pieces
// that nest: split where a span that holds the cut ends.
void AddCapMark(Trace &trace, Track &track) {
    // The max keeps the mark from running backwards when the track's end is earlier than its cut.
    std::vector<int64_t> at = {track.cut, std::max(track.cut, track.end)};
    for (const Span &s : track.spans)
        if (s.start < track.cut && track.cut < s.end && s.end < at.back()) at.push_back(s.end);
    std::sort(at.begin(), at.end());
    // Equal times are merged, as they would otherwise make empty pieces between the real ones.
    at.erase(std::unique(at.begin(), at.end()), at.end());
    const int32_t name = trace.Name("trace capped");
    // A cut at the track's end leaves a single time; doubling it gives a zero-length mark, so a
    // capped track still shows one.
    if (at.size() == 1) at.push_back(at[0]);
    for (size_t k = 0; k + 1 < at.size(); ++k) track.spans.push_back({at[k], at[k + 1], name, kTrace, 1});
}

}  // namespace

// A value past the list, kCategories included, is named "runtime" rather than read beyond the
// table.
const char *CategoryName(Category category) {
    return category < kCategories ? kCategoryNames[category] : kCategoryNames[kRuntime];
}

const char *WaitName(int32_t kind) { return WaitOf(kind).name; }
Category WaitCategory(int32_t kind) { return WaitOf(kind).category; }

const char *MarkName(int32_t kind) {
    return kind == ZAVI_TRACE_MARK ? "zavi_simulation_mark" : kind == ZAVI_TRACE_MARK_ID ? "zavi_simulation_mark_id" : "zavi_finish";
}

Category RuntimeCategory(const std::string &function) {
    // Exact names of waits are tried first; the prefix test below then takes the other flag
    // functions. zavi_flag_init is left out of it and counts as runtime.
    for (const Wait &w : kWaits)
        if (function == w.name) return w.category;
    if (function.rfind("zavi_flag_", 0) == 0 && function != "zavi_flag_init") return kFlag;
    return kRuntime;
}

// Names are only appended, so an index handed out earlier stays valid. The search is linear, which
// suits a short list of distinct names.
int32_t Trace::Name(const std::string &name) {
    const auto at = std::find(names.begin(), names.end(), name);
    if (at != names.end()) return static_cast<int32_t>(at - names.begin());
    names.push_back(name);
    return static_cast<int32_t>(names.size() - 1);
}

void Trace::AddReleases(std::vector<Passage> passages) {
    // Brings the passages of one barrier and episode together, so that each group is one run from
    // first to last.
    std::sort(passages.begin(), passages.end(), [](const Passage &a, const Passage &b) {
        return std::tie(a.barrier, a.episode, a.track) < std::tie(b.barrier, b.episode, b.track);
    });
    const int32_t name = Name("released");
    for (size_t first = 0, last = 0; first < passages.size(); first = last) {
        // The size stands for "no releasing arrival found"; the loop that makes the links then
        // does nothing for this group.
        size_t from = passages.size();
        for (last = first; last < passages.size() && passages[last].barrier == passages[first].barrier &&
                           passages[last].episode == passages[first].episode;
             ++last)
            if (passages[last].last) from = last;
        // One flow goes from the releasing track to each other passage: if tracks 0, 1 and 2 pass
        // and 1 is last, the links are 1 to 0 and 1 to 2. Both ends are set before_ends, so they
        // fall inside the waits that end at those times.
        for (size_t k = first; k < last && from < passages.size(); ++k)
            if (k != from)
                links.push_back({kBarrier, name, passages[from].track, passages[k].track, passages[from].time,
                                 passages[k].time, true, true});
    }
}

std::string Quoted(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes;
        // as unsigned they are copied unchanged.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char code[8];
            snprintf(code, sizeof code, "\\u%04x", u);
            out += code;
        } else {
            out += c;
        }
    }
    return out + '"';
}

// The trace is taken by value because spans, points and names are added and sorted here; the
// caller's own stays as it was.
void Write(FILE *out, Trace trace) {
    bool capped = trace.dropped > 0;
    int32_t numbered = 0;
    const int32_t not_started = trace.Name("not started");
    for (Track &t : trace.tracks) {
        if (t.start > 0) t.spans.push_back({0, t.start, not_started, kProcess, 0});
        if (t.capped) AddCapMark(trace, t);
        capped = capped || t.capped;
        numbered += t.number >= 0;
    }
    // Ids start at 1, and the two points of a link share one, which is how a reader pairs them.
    // The points must be added before Events sorts each track's list.
    int32_t id = 0;
    for (const Link &l : trace.links) {
        ++id;
        Point p;
        p.category = l.category;
        p.name = l.name;
        p.id = id;
        p.ph = 's';
        p.time = l.from_time;
        p.before_ends = l.from_before_ends;
        trace.tracks[static_cast<size_t>(l.from)].points.push_back(p);
        p.ph = 'f';
        p.time = l.to_time;
        p.before_ends = l.to_before_ends;
        trace.tracks[static_cast<size_t>(l.to)].points.push_back(p);
    }
    Writer w(out, trace);
    fputs("{\"traceEvents\":[\n", out);
    fprintf(out, "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":%" PRId64 ",\"tid\":0,\"args\":{\"name\":", trace.pid);
    String(out, capped ? trace.program + " (trace capped)" : trace.program);
    fputs("}}", out);
    for (const Track &t : trace.tracks) {
        const std::string process = "process " + std::to_string(t.tid);
        const std::string name = t.number >= 0 ? "Proc " + std::to_string(t.number) + " (" + process + ")" : process;
        w.Metadata("thread_name", t.tid, "name", &name, 0);
        // Tracks without a number are shifted by the count of numbered ones: with 4 numbered, tid
        // 6 sorts at 10.
        w.Metadata("thread_sort_index", t.tid, "sort_index", nullptr, t.number >= 0 ? t.number : numbered + t.tid);
    }
    for (Track &t : trace.tracks) w.Events(t);
    fprintf(out, "\n],\n\"displayTimeUnit\":\"ms\",\n\"otherData\":{\"source\":");
    String(out, trace.source);
    fprintf(out, ",\"capped\":%s,\"cap\":%" PRIu64 ",\"dropped\":%" PRIu64 ",\"processes\":%zu,\"end\":",
            capped ? "true" : "false", trace.cap, trace.dropped, trace.tracks.size());
    w.Time(trace.end);
    // Pasted in as it is, so it must already be valid JSON members without a leading comma.
    if (!trace.other.empty()) fprintf(out, ",%s", trace.other.c_str());
    fputs("}}\n", out);
}

}  // namespace zavi_timeline
