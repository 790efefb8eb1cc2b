// The host run-time's timeline: with ZAVI_TRACE=FILE each process records
// into a buffer of its own, without a lock or a shared word, and the run
// writes every buffer once, at exit, as one JSON file of the Trace Event
// Format (docs/trace.schema.json says which subset).
//
// Per process (a track; tid is the process's id): a span for each wait in
// a barrier, lock, semaphore or flag, from arrival to release, and for
// main's joins in zavi_wait; between two barrier episodes a span named
// "episode K", K the number of barrier episodes the process has passed
// (the run-time cannot see the program's phases, so the episodes stand in
// for them); instants for spawn, wait and marks; a counter of the started
// processes. Times are real microseconds from the program's start.
//
// Each buffer holds at most ZAVI_TRACE_CAP events (default 100000); a
// process that reaches the cap records nothing more, and the file says so
// (otherData.capped, an instant "trace capped" where its track stops), as
// does a message on stderr. A process still running when the run ends
// (another one called exit) loses only the span it is in.
#include "zavi_trace.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

bool zavi_trace_on = false;

namespace {

constexpr int32_t kDefaultCap = 100000;
constexpr int32_t kLargestCap = 100000000;
constexpr int32_t kChunkEvents = 1024;
constexpr int32_t kDeepest = 8;  // nested waits followed; deeper ones go unrecorded

// Spans first, then instants and the counter.
enum EventKind : int32_t {
    kEpisode = 100,  // the waits' kinds (ZAVI_TRACE_*) name their own spans
    kSpawn,
    kWaited,
    kRunning
};

struct Event {
    int64_t start;   // ns from the origin
    int64_t length;  // ns; -1 for instants and the counter
    int32_t kind;    // a ZAVI_TRACE_* wait or mark, or an EventKind
    int32_t number;  // episode, process, mark number or identifier, count
    int32_t count;   // a mark identifier's earlier marks
};

}  // namespace

// Written by its process alone; the writer at exit reads the events that
// published covers (stored with release after each event), and dropped
// (with release, after first_dropped). 32-bit words: a 32-bit target has
// no 64-bit atomics of its own.
struct ZaviTrack {
    int32_t id = 0;
    int32_t cap = 0;
    std::vector<Event *> chunks;  // cap / kChunkEvents + 1, the first allocated up front
    int32_t count = 0;
    std::atomic<int32_t> published{0};
    std::atomic<int32_t> dropped{0};  // stops at its largest value
    int64_t first_dropped = 0;        // when the cap was reached
    // The process's own state.
    int32_t episode = 0;
    int64_t episode_start = 0;
    int64_t arrivals[kDeepest] = {};
    int32_t depth = 0;
    bool ended = false;
};

namespace {

struct Recorder {
    FILE *file = nullptr;
    const char *path = nullptr;
    int32_t cap = kDefaultCap;
    timespec origin = {};
    pid_t pid = 0;
    std::mutex mutex;  // guards tracks; never held while a process records
    std::vector<ZaviTrack *> tracks;
    std::atomic<bool> written{false};
};

// Never destroyed: the writer runs at exit, after or among the static
// destructors, while other processes may still record.
Recorder &recorder = *new Recorder;

thread_local ZaviTrack *own = nullptr;

int64_t Now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<int64_t>(now.tv_sec) - recorder.origin.tv_sec) * 1000000000 + now.tv_nsec -
           recorder.origin.tv_nsec;
}

void Append(ZaviTrack *track, const Event &event) {
    if (track->count >= track->cap) {
        const int32_t dropped = track->dropped.load(std::memory_order_relaxed);
        if (dropped == 0) track->first_dropped = event.start;
        if (dropped < INT32_MAX) track->dropped.store(dropped + 1, std::memory_order_release);
        return;
    }
    Event *&chunk = track->chunks[static_cast<size_t>(track->count / kChunkEvents)];
    if (chunk == nullptr) {
        chunk = static_cast<Event *>(malloc(sizeof(Event) * kChunkEvents));
        if (chunk == nullptr) {  // out of memory: the trace ends here, and says so
            track->cap = track->count;
            Append(track, event);
            return;
        }
    }
    chunk[track->count % kChunkEvents] = event;
    ++track->count;
    track->published.store(track->count, std::memory_order_release);
}

ZaviTrack *NewTrack(int32_t id) {
    ZaviTrack *track = new ZaviTrack;
    track->id = id;
    track->cap = recorder.cap;
    track->chunks.assign(static_cast<size_t>(recorder.cap / kChunkEvents + 1), nullptr);
    track->chunks[0] = static_cast<Event *>(malloc(sizeof(Event) * kChunkEvents));
    std::lock_guard<std::mutex> guard(recorder.mutex);
    recorder.tracks.push_back(track);
    return track;
}

// The stretch since the last barrier episode, up to now.
void CloseEpisode(ZaviTrack *track, int64_t now) {
    Append(track, {track->episode_start, now - track->episode_start, kEpisode, track->episode, 0});
}

int32_t CapFromEnvironment() {
    const char *text = getenv("ZAVI_TRACE_CAP");
    if (text == nullptr) return kDefaultCap;
    char *end = nullptr;
    errno = 0;
    const long long cap = strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || cap < 1 || cap > kLargestCap) {
        fprintf(stderr, "zavi: ZAVI_TRACE_CAP=%s is not a count of events from 1 to %lld; the cap stays %lld\n",
                text, static_cast<long long>(kLargestCap), static_cast<long long>(kDefaultCap));
        return kDefaultCap;
    }
    return static_cast<int32_t>(cap);
}

// JSON output. Times are whole nanoseconds printed as microseconds with
// three decimals, so a span's end is exactly its start plus its length
// and nesting survives the printing.
void Micro(FILE *f, int64_t ns) {
    if (ns < 0) ns = 0;
    fprintf(f, "%lld.%03lld", static_cast<long long>(ns / 1000), static_cast<long long>(ns % 1000));
}

void String(FILE *f, const char *text) {
    fputc('"', f);
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c; ++c) {
        if (*c == '"' || *c == '\\')
            fprintf(f, "\\%c", *c);
        else if (*c < 0x20)
            fprintf(f, "\\u%04x", *c);
        else
            fputc(*c, f);
    }
    fputc('"', f);
}

const char *SpanName(int32_t kind) {
    switch (kind) {
        case ZAVI_TRACE_BARRIER: return "barrier";
        case ZAVI_TRACE_LOCK: return "lock";
        case ZAVI_TRACE_SEMA: return "semaphore";
        case ZAVI_TRACE_FLAG: return "flag";
        default: return "zavi_wait";
    }
}

const char *SpanCategory(int32_t kind) { return kind == ZAVI_TRACE_JOIN ? "runtime" : SpanName(kind); }

void WriteEvent(FILE *f, int32_t tid, const Event &e) {
    const int pid = static_cast<int>(recorder.pid);
    if (e.kind == kEpisode) {
        fprintf(f, "{\"name\":\"episode %d\",\"cat\":\"phase\",\"ph\":\"X\",\"ts\":", e.number);
    } else if (e.length >= 0) {
        fprintf(f, "{\"name\":\"%s\",\"cat\":\"%s\",\"ph\":\"X\",\"ts\":", SpanName(e.kind), SpanCategory(e.kind));
    } else if (e.kind == kRunning) {
        fprintf(f, "{\"name\":\"processes\",\"cat\":\"process\",\"ph\":\"C\",\"ts\":");
    } else {
        switch (e.kind) {
            case kSpawn: fprintf(f, "{\"name\":\"spawn\",\"cat\":\"process\""); break;
            case kWaited: fprintf(f, "{\"name\":\"wait\",\"cat\":\"process\""); break;
            case ZAVI_TRACE_MARK: fprintf(f, "{\"name\":\"mark %d\",\"cat\":\"marker\"", e.number); break;
            case ZAVI_TRACE_MARK_ID: fprintf(f, "{\"name\":\"mark_id %d\",\"cat\":\"marker\"", e.number); break;
            default: fprintf(f, "{\"name\":\"finish\",\"cat\":\"marker\""); break;
        }
        fprintf(f, ",\"ph\":\"i\",\"s\":\"t\",\"ts\":");
    }
    Micro(f, e.start);
    if (e.length >= 0) {
        fprintf(f, ",\"dur\":");
        Micro(f, e.length);
    }
    fprintf(f, ",\"pid\":%d,\"tid\":%d", pid, tid);
    switch (e.kind) {
        case kEpisode:
        case ZAVI_TRACE_BARRIER: fprintf(f, ",\"args\":{\"episode\":%d}", e.number); break;
        case kSpawn:
        case kWaited: fprintf(f, ",\"args\":{\"process\":%d}", e.number); break;
        case kRunning: fprintf(f, ",\"args\":{\"running\":%d}", e.number); break;
        case ZAVI_TRACE_MARK: fprintf(f, ",\"args\":{\"mark\":%d}", e.number); break;
        case ZAVI_TRACE_MARK_ID: fprintf(f, ",\"args\":{\"id\":%d,\"count\":%d}", e.number, e.count); break;
        default: break;
    }
    fputs("}", f);
}

// At exit, on whichever process calls it: every track's published events,
// each track's in time order (a parent span before the spans inside it).
void WriteTrace() {
    if (getpid() != recorder.pid || recorder.written.exchange(true)) return;  // a forked child, or done
    const int64_t end = Now();
    if (own != nullptr && !own->ended) CloseEpisode(own, end);
    std::vector<ZaviTrack *> tracks;
    {
        std::lock_guard<std::mutex> guard(recorder.mutex);
        tracks = recorder.tracks;
    }
    FILE *f = recorder.file;
    int64_t dropped = 0;
    int32_t capped = 0;
    for (ZaviTrack *track : tracks) {
        const int64_t lost = track->dropped.load(std::memory_order_acquire);
        dropped += lost;
        capped += lost > 0;
    }
    const int pid = static_cast<int>(recorder.pid);
    fprintf(f, "{\"traceEvents\":[\n");
    fprintf(f, "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":%d,\"tid\":0,\"args\":{\"name\":", pid);
    String(f, program_invocation_short_name);
    fprintf(f, "}}");
    for (ZaviTrack *track : tracks) {
        fprintf(f, ",\n{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":%d,\"tid\":%d,\"args\":{\"name\":\"process %d\"}}",
                pid, track->id, track->id);
        fprintf(f, ",\n{\"name\":\"thread_sort_index\",\"ph\":\"M\",\"pid\":%d,\"tid\":%d,\"args\":{\"sort_index\":%d}}",
                pid, track->id, track->id);
    }
    std::vector<Event> events;
    for (ZaviTrack *track : tracks) {
        const int32_t count = track->published.load(std::memory_order_acquire);
        events.clear();
        for (int32_t k = 0; k < count; ++k) events.push_back(track->chunks[static_cast<size_t>(k / kChunkEvents)][k % kChunkEvents]);
        std::stable_sort(events.begin(), events.end(), [](const Event &a, const Event &b) {
            return a.start != b.start ? a.start < b.start : a.length > b.length;
        });
        for (const Event &e : events) {
            fputs(",\n", f);
            WriteEvent(f, track->id, e);
        }
        const int64_t lost = track->dropped.load(std::memory_order_acquire);
        if (lost > 0) {
            fprintf(f, ",\n{\"name\":\"trace capped\",\"cat\":\"trace\",\"ph\":\"i\",\"s\":\"t\",\"ts\":");
            Micro(f, track->first_dropped);
            fprintf(f, ",\"pid\":%d,\"tid\":%d,\"args\":{\"dropped\":%lld}}", pid, track->id,
                    static_cast<long long>(lost));
        }
    }
    fprintf(f, "\n],\n\"displayTimeUnit\":\"ms\",\n\"otherData\":{\"source\":\"zavi_host\",\"program\":");
    String(f, program_invocation_short_name);
    fprintf(f, ",\"time\":\"real microseconds from the program's start\",\"processes\":%zu,\"cap\":%lld,"
               "\"capped\":%s,\"dropped\":%lld,\"end\":",
            tracks.size(), static_cast<long long>(recorder.cap), capped ? "true" : "false",
            static_cast<long long>(dropped));
    Micro(f, end);
    fprintf(f, "}}\n");
    const bool failed = ferror(f) != 0;
    if (fclose(f) != 0 || failed)
        fprintf(stderr, "zavi: the trace %s could not be written whole: %s\n", recorder.path, strerror(errno));
    if (capped)
        fprintf(stderr,
                "zavi: the trace %s is capped: %d of %zu processes reached ZAVI_TRACE_CAP=%lld events, "
                "%lld later events left out\n",
                recorder.path, capped, tracks.size(), static_cast<long long>(recorder.cap),
                static_cast<long long>(dropped));
}

// Before main: ZAVI_TRACE names the file, opened now so that a path that
// cannot be written is said at once; the run goes on without a trace then.
void StartTrace() {
    const char *path = getenv("ZAVI_TRACE");
    if (path == nullptr || *path == '\0') return;
    clock_gettime(CLOCK_MONOTONIC, &recorder.origin);
    recorder.file = fopen(path, "w");
    if (recorder.file == nullptr) {
        fprintf(stderr, "zavi: ZAVI_TRACE=%s cannot be written (%s): the run records no trace\n", path,
                strerror(errno));
        return;
    }
    static char buffer[1 << 16];
    setvbuf(recorder.file, buffer, _IOFBF, sizeof buffer);
    recorder.path = path;
    recorder.cap = CapFromEnvironment();
    recorder.pid = getpid();
    own = NewTrack(0);
    atexit(WriteTrace);
    zavi_trace_on = true;
}

// Run by the static initialisation of this file, after the recorder's own.
struct Starter {
    Starter() { StartTrace(); }
} starter;

}  // namespace

void zavi_trace_arrive(int32_t kind) {
    ZaviTrack *track = own;
    if (track == nullptr) return;  // a thread that no zavi_spawn started
    const int64_t now = Now();
    if (kind == ZAVI_TRACE_BARRIER) CloseEpisode(track, now);
    if (track->depth < kDeepest) track->arrivals[track->depth] = now;
    ++track->depth;
}

void zavi_trace_release(int32_t kind) {
    ZaviTrack *track = own;
    if (track == nullptr || track->depth == 0) return;
    const int64_t now = Now();
    --track->depth;
    if (track->depth >= kDeepest) return;
    const int64_t arrival = track->arrivals[track->depth];
    Append(track, {arrival, now - arrival, kind, track->episode, 0});
    if (kind == ZAVI_TRACE_BARRIER) {
        ++track->episode;
        track->episode_start = now;
    }
}

void zavi_trace_mark(int32_t kind, int32_t number, int32_t count) {
    if (own != nullptr) Append(own, {Now(), -1, kind, number, count});
}

ZaviTrack *zavi_trace_new_process(int32_t id) { return zavi_trace_on ? NewTrack(id) : nullptr; }

void zavi_trace_process_starts(ZaviTrack *track) {
    own = track;
    track->episode_start = Now();
}

void zavi_trace_process_ends(void) {
    if (own == nullptr || own->ended) return;
    CloseEpisode(own, Now());
    own->ended = true;
}

void zavi_trace_spawned(int32_t id, int32_t running) {
    if (own == nullptr) return;
    const int64_t now = Now();
    Append(own, {now, -1, kSpawn, id, 0});
    Append(own, {now, -1, kRunning, running, 0});
}

void zavi_trace_waited(int32_t id, int32_t running) {
    if (own == nullptr) return;
    const int64_t now = Now();
    Append(own, {now, -1, kWaited, id, 0});
    Append(own, {now, -1, kRunning, running, 0});
}
