// The timeline of a run, as the host run-time (ZAVI_TRACE) and the
// simulator (zavi-sim --trace) write it: the vocabulary both use (the
// categories, the waits' names, the cap) and the one writer of the file, a
// JSON file of the Trace Event Format (docs/trace.schema.json).
//
// A recorder hands the writer its tracks, one per process, each with its
// spans, its points (instants, counter samples) and the links between
// tracks (flows); the writer puts each track's events in time order and
// writes every span as a begin and an end event, so that a reader nests
// them exactly as they were recorded, with no sum of two times to round.
// Within one time a zero-length span comes before a longer span that starts
// there, and after a span that ends there, so that a reader that orders
// the ends of one time before their beginnings pairs them right. Span
// events carry no args: viewers key their frames by name and args, so each
// kernel, phase and wait is one frame; figures that vary go to counters.
//
// This code is the host run-time's and the simulator's, never the image's:
// the programs the simulator runs do not link it.
#ifndef ZAVI_TIMELINE_H
#define ZAVI_TIMELINE_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace zavi_timeline {

// The categories (cat) of the events, in the order of tools/timeline's
// legend; docs/trace.schema.json and tools/timeline read the list here.
#define ZAVI_TIMELINE_CATEGORIES(X)                                                                              \
    X(kPhase, "phase")         /* a phase of the program, or the stretch between two barriers on the host */   \
    X(kKernel, "kernel")       /* a kernel's call (the simulator); the counter of its calls and cycles */      \
    X(kBarrier, "barrier")     /* a barrier's wait, from arrival to release; the flow of its release */        \
    X(kLock, "lock")           /* zavi_lock until it holds the lock */                                         \
    X(kSemaphore, "semaphore") /* zavi_psema until it has a unit */                                            \
    X(kFlag, "flag")           /* a flag's wait */                                                             \
    X(kRuntime, "runtime")     /* other run-time work, zavi_wait among it */                                   \
    X(kProcess, "process")     /* a process's start, its spawn and wait, the running processes */              \
    X(kMarker, "marker")       /* the marks */                                                                 \
    X(kTrace, "trace")         /* where the cap cut a track */                                                 \
    X(kMemory, "memory")       /* the simulator's memory counters */

enum Category : uint8_t {
#define ZAVI_TIMELINE_ENUM(id, name) id,
    ZAVI_TIMELINE_CATEGORIES(ZAVI_TIMELINE_ENUM)
#undef ZAVI_TIMELINE_ENUM
    kCategories
};
const char *CategoryName(Category category);

// The waits, by the kinds of the wait points (zavi_wait_points.h): each is
// the function the simulator sees and the span's name on both sides.
const char *WaitName(int32_t kind);
Category WaitCategory(int32_t kind);
// A run-time function's category, by its name (without arguments).
Category RuntimeCategory(const std::string &function);
// The marks' names, by the kinds of the mark points (ZAVI_TRACE_MARK, _MARK_ID, _FINISH).
const char *MarkName(int32_t kind);

// The cap: the records a trace keeps at most, over the whole trace (a span,
// an instant, a counter's sample, a barrier's passage each count one);
// past it the later ones are counted, not kept, and the file says so.
constexpr uint64_t kDefaultCap = 2000000;

// Times are whole units of 10^-decimals microseconds from the run's start.
struct Span {
    int64_t start, end;
    int32_t name;       // into Trace::names
    Category category;
    uint8_t level;      // of two spans with the same times, the lower one holds the other
};

struct Arg {
    const char *key;
    int64_t value;
};

// An instant ('i'), a counter's sample ('C') or a flow's end ('s', 'f').
struct Point {
    static constexpr int kMostArgs = 6;
    int64_t time = 0;
    char ph = 'i';
    Category category = kProcess;
    bool before_ends = false;  // written before the spans that end at its time, else after those that begin
    int32_t name = 0;
    int32_t id = 0;            // a flow's
    int32_t args = 0;
    Arg arg[kMostArgs] = {};
};

struct Track {
    int32_t tid = 0;
    int32_t number = -1;          // the report's number of the process (-1: unknown)
    int64_t start = 0, end = 0;   // the process's time
    bool capped = false;
    int64_t cut = 0;              // with capped: the time of its first record left out
    std::vector<Span> spans;
    std::vector<Point> points;
};

// A flow from one track to another.
struct Link {
    Category category;
    int32_t name;
    int32_t from, to;  // indices into Trace::tracks
    int64_t from_time, to_time;
    bool from_before_ends, to_before_ends;
};

// A barrier's episode as one process passed it: the episodes are matched by
// the barrier and the count of its earlier passages by the same process. The
// arrival that released the episode is marked last; an episode whose last
// arrival is not there (left out by the cap) has no flows.
struct Passage {
    int32_t track;
    uint64_t barrier;
    int32_t episode;
    int64_t time;  // where its wait ended
    bool last;
};

struct Trace {
    const char *source = "";      // otherData.source
    int64_t pid = 0;
    std::string program;          // the process's name
    int decimals = 3;
    std::vector<std::string> names;
    std::vector<Track> tracks;
    std::vector<Link> links;
    uint64_t cap = kDefaultCap, dropped = 0;
    int64_t end = 0;              // the run's end
    std::string other;            // further members of otherData, as JSON ("\"mhz\":100"), or empty

    int32_t Name(const std::string &name);  // its index in names, added if new
    // The flows of the barriers' releases, into links.
    void AddReleases(std::vector<Passage> passages);
};

// A string as JSON, in its quotes (the quotes, backslashes and control bytes escaped).
std::string Quoted(const std::string &text);
// The whole file. The writer adds to each track a span "not started" from
// the run's start to the process's, so that every track reads on the run's
// own time axis, and from the cut to the track's end the span "trace capped".
void Write(FILE *out, Trace trace);

}  // namespace zavi_timeline

#endif
