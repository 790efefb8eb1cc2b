// The host run-time's timeline: with ZAVI_TRACE=FILE each process records
// into a buffer of its own, without a lock or a shared word, and the run
// writes every buffer once, at exit, through the timeline's writer
// (runtime/zavi_timeline.h) as one JSON file of the Trace Event Format
// (docs/trace.schema.json says which subset).
//
// Per process (a track; tid is the process's id, its name the report's
// number where the process took a lock: the program numbers its processes
// in the order they first take one): a span for each wait in a barrier,
// lock, semaphore or flag, from arrival to release, and for main's joins in
// zavi_wait, named as the functions are (zavi_barrier, zavi_lock, ...);
// between two barrier episodes a span "between barriers" (the run-time
// cannot see the program's phases); instants for spawn, wait and marks; a
// counter of the started processes; flows from each barrier episode's last
// arrival to every process it released, from a spawn to the new process,
// from a process's end to the zavi_wait that saw it. Times are real
// nanoseconds from the program's start, strictly increasing on each track
// (a reading that did not move is taken a nanosecond after the last), so
// that no two events of a track tie.
//
// The trace keeps at most ZAVI_TRACE_CAP records in all (default 2 000 000):
// the processes take room for them from one budget, a chunk at a time; a
// process that finds none left records nothing more, and the file says so
// (otherData.capped, a span "trace capped" from where its track stops), as
// does a message on stderr. A process still running when the run ends
// (another one called exit) loses only the span it is in.
#include "zavi_trace.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "zavi_timeline.h"

bool zavi_trace_on = false;

namespace {

constexpr int32_t kLargestCap = 100000000;
constexpr int32_t kChunkEvents = 1024;
constexpr int32_t kDeepest = 8;   // nested waits followed; deeper ones go unrecorded
constexpr int32_t kBarriers = 8;  // barriers whose episodes a process counts; others have no flows

// The waits' and marks' kinds (ZAVI_TRACE_*) name their own events.
enum EventKind : int32_t {
    kEpisode = 100,  // a span
    kSpawn,          // instants
    kWaited,
    kRunning         // the counter
};

struct Event {
    int64_t start;    // ns from the origin
    int64_t end;      // a span's; -1 for instants and the counter
    int32_t kind;     // a ZAVI_TRACE_* wait or mark, or an EventKind
    int32_t number;   // a barrier's episode (-1: not counted), a process, mark number or identifier, a count
    int32_t count;    // a mark identifier's earlier marks; 1 for a barrier episode's last arrival
    uint64_t object;  // the barrier
};

struct Chunk {
    Event events[kChunkEvents];
    Chunk *next = nullptr;
};

// Stored once by the process, then published with release, read by the writer at exit with acquire.
struct Published {
    int64_t value = 0;
    std::atomic<int32_t> set{0};
    void Store(int64_t v) {
        value = v;
        set.store(1, std::memory_order_release);
    }
    bool Load(int64_t *v) const {
        if (set.load(std::memory_order_acquire) == 0) return false;
        *v = value;
        return true;
    }
};

}  // namespace

// Written by its process alone; the writer at exit reads the events that
// published covers (stored with release after each event), and dropped
// (with release, after first_dropped). 32-bit words: a 32-bit target has
// no 64-bit atomics of its own.
struct ZaviTrack {
    int32_t id = 0;
    int32_t parent = -1;             // the spawning process, and its time then
    int64_t spawned_at = 0;
    Chunk *first = nullptr, *last = nullptr;
    int32_t count = 0, chunks = 0;
    int32_t room = 0;                // events of the budget taken and not yet used
    bool full = false;               // no memory for a further chunk: it records nothing more
    std::atomic<int32_t> published{0};
    std::atomic<int32_t> dropped{0};  // stops at its largest value
    int64_t first_dropped = 0;        // where its records stop: the earliest start of those left out
    std::atomic<int32_t> number{-1};  // the order of its first lock among the processes'
    Published start, end;
    // The process's own state.
    int64_t now = 0;                  // its last time
    int64_t episode_start = 0;
    int64_t arrivals[kDeepest] = {};
    int32_t depth = 0;
    int64_t joined_at = 0;            // where its last zavi_wait ended
    int64_t spawn_at = 0;             // where it last spawned
    const void *barriers[kBarriers] = {};
    int32_t passed[kBarriers] = {};
    bool ended = false;
};

namespace {

struct Recorder {
    FILE *file = nullptr;             // the temporary file, beside the target in its folder
    const char *path = nullptr;
    int folder = -1;
    std::string name, temporary;      // the target's and the temporary file's names in folder
    int32_t cap = static_cast<int32_t>(zavi_timeline::kDefaultCap);
    std::atomic<int32_t> taken{0};    // of the cap, by all processes
    std::atomic<int32_t> locked{0};   // processes that have taken a lock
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

int64_t Clock() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<int64_t>(now.tv_sec) - recorder.origin.tv_sec) * 1000000000 + now.tv_nsec -
           recorder.origin.tv_nsec;
}

// The track's next time: now, or a nanosecond after its last.
int64_t Now(ZaviTrack *track) {
    const int64_t now = Clock();
    track->now = now > track->now ? now : track->now + 1;
    return track->now;
}

// Room for up to want records from the cap, all or the rest of it.
int32_t Take(int32_t want) {
    int32_t taken = recorder.taken.load(std::memory_order_relaxed);
    while (taken < recorder.cap) {
        const int32_t grant = recorder.cap - taken < want ? recorder.cap - taken : want;
        if (recorder.taken.compare_exchange_weak(taken, taken + grant, std::memory_order_relaxed)) return grant;
    }
    return 0;
}

// The first record left out: the spans open now will be left out too when they
// close (the budget, once spent, stays spent), so the track is cut from the
// earliest of their starts.
void Drop(ZaviTrack *track, int64_t start) {
    const int32_t dropped = track->dropped.load(std::memory_order_relaxed);
    if (dropped == 0) {
        int64_t cut = start < track->episode_start ? start : track->episode_start;
        for (int32_t k = 0; k < track->depth && k < kDeepest; ++k)
            if (track->arrivals[k] < cut) cut = track->arrivals[k];
        track->first_dropped = cut;
    }
    if (dropped < INT32_MAX) track->dropped.store(dropped + 1, std::memory_order_release);
}

void Append(ZaviTrack *track, const Event &event) {
    if (track->room == 0 && !track->full) track->room = Take(kChunkEvents);
    if (track->room > 0 && track->count == track->chunks * kChunkEvents) {
        Chunk *chunk = new (std::nothrow) Chunk;
        if (chunk == nullptr) {
            track->room = 0;  // out of memory: the trace ends here, and says so
            track->full = true;
        } else {
            (track->last ? track->last->next : track->first) = chunk;
            track->last = chunk;
            ++track->chunks;
        }
    }
    if (track->room == 0) return Drop(track, event.start);
    track->last->events[track->count % kChunkEvents] = event;
    --track->room;
    ++track->count;
    track->published.store(track->count, std::memory_order_release);
}

ZaviTrack *NewTrack(int32_t id) {
    ZaviTrack *track = new ZaviTrack;
    track->id = id;
    if (own != nullptr) {
        track->parent = own->id;
        track->spawned_at = own->spawn_at = Now(own);
        track->now = track->spawned_at;  // it starts after it was spawned
    }
    std::lock_guard<std::mutex> guard(recorder.mutex);
    recorder.tracks.push_back(track);
    return track;
}

// The stretch since the last barrier episode, up to now.
void CloseEpisode(ZaviTrack *track, int64_t now) { Append(track, {track->episode_start, now, kEpisode, 0, 0, 0}); }

int32_t CapFromEnvironment() {
    const long long fallback = static_cast<long long>(zavi_timeline::kDefaultCap);
    const char *text = getenv("ZAVI_TRACE_CAP");
    if (text == nullptr) return static_cast<int32_t>(fallback);
    char *end = nullptr;
    errno = 0;
    const long long cap = strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || cap < 1 || cap > kLargestCap) {
        fprintf(stderr, "zavi: ZAVI_TRACE_CAP=%s is not a count of events from 1 to %lld; the cap stays %lld\n",
                text, static_cast<long long>(kLargestCap), fallback);
        return static_cast<int32_t>(fallback);
    }
    return static_cast<int32_t>(cap);
}

// What the trace's target is, if it is there and not what the trace may replace; nullptr for a regular file
// or nothing.
const char *Unfit(int folder, const char *name) {
    struct stat st;
    if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? nullptr : "cannot be examined";
    if (S_ISREG(st.st_mode)) return nullptr;
    if (S_ISLNK(st.st_mode)) return "is a symbolic link (the trace replaces only a regular file)";
    if (S_ISDIR(st.st_mode)) return "is a directory";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "is a device (the trace replaces only a regular file)";
    return "is not a regular file (the trace replaces only one)";
}

void AddArg(zavi_timeline::Point &p, const char *key, int64_t value) { p.arg[p.args++] = {key, value}; }

// A track's published events as the writer's spans, points and barrier passages.
void Convert(const ZaviTrack &from, zavi_timeline::Trace &trace, zavi_timeline::Track &to,
             std::vector<zavi_timeline::Passage> &passages, std::vector<std::pair<int32_t, int64_t>> &waits) {
    using namespace zavi_timeline;
    const int32_t count = from.published.load(std::memory_order_acquire);
    const Chunk *chunk = from.first;
    for (int32_t k = 0; k < count; ++k) {
        if (k > 0 && k % kChunkEvents == 0) chunk = chunk->next;
        const Event &e = chunk->events[k % kChunkEvents];
        if (e.kind == kEpisode || e.kind <= ZAVI_TRACE_JOIN) {
            const bool episode = e.kind == kEpisode;
            to.spans.push_back({e.start, e.end, trace.Name(episode ? "between barriers" : WaitName(e.kind)),
                                episode ? kPhase : WaitCategory(e.kind), 2});
            if (e.kind == ZAVI_TRACE_BARRIER && e.number >= 0)
                passages.push_back({static_cast<int32_t>(&to - trace.tracks.data()), e.object, e.number, e.end,
                                    e.count != 0});
            continue;
        }
        Point p;
        p.time = e.start;
        switch (e.kind) {
            case kSpawn:
            case kWaited:
                p.name = trace.Name(e.kind == kSpawn ? "spawn" : "wait");
                AddArg(p, "process", e.number);
                if (e.kind == kWaited) waits.push_back({e.number, e.start});
                break;
            case kRunning:
                p.ph = 'C';
                p.name = trace.Name("processes");
                AddArg(p, "running", e.number);
                break;
            default:
                p.category = kMarker;
                p.name = trace.Name(MarkName(e.kind));
                if (e.kind == ZAVI_TRACE_MARK) AddArg(p, "mark", e.number);
                if (e.kind == ZAVI_TRACE_MARK_ID) {
                    AddArg(p, "id", e.number);
                    AddArg(p, "count", e.count);
                }
                break;
        }
        to.points.push_back(p);
    }
}

// At exit, on whichever process calls it: every track's published events.
void WriteTrace() {
    if (getpid() != recorder.pid || recorder.written.exchange(true)) return;  // a forked child, or done
    const int64_t end = own != nullptr ? Now(own) : Clock();
    if (own != nullptr && !own->ended) CloseEpisode(own, end);
    std::vector<ZaviTrack *> tracks;
    {
        std::lock_guard<std::mutex> guard(recorder.mutex);
        tracks = recorder.tracks;
    }
    zavi_timeline::Trace trace;
    trace.source = "zavi_host";
    trace.pid = recorder.pid;
    trace.program = program_invocation_short_name;
    trace.decimals = 3;
    trace.cap = static_cast<uint64_t>(recorder.cap);
    trace.end = end;
    trace.other = "\"program\":" + zavi_timeline::Quoted(trace.program) +
                  ",\"time\":\"real microseconds from the program's start\"";
    trace.tracks.resize(tracks.size());
    std::vector<zavi_timeline::Passage> passages;
    std::vector<std::vector<std::pair<int32_t, int64_t>>> waits(tracks.size());  // per track: (ended, when)
    std::vector<size_t> index_of;  // by process id
    int32_t capped = 0;
    for (size_t k = 0; k < tracks.size(); ++k) {
        const ZaviTrack &from = *tracks[k];
        zavi_timeline::Track &to = trace.tracks[k];
        to.tid = from.id;
        to.number = from.number.load(std::memory_order_acquire);
        if (!from.start.Load(&to.start)) to.start = end;  // spawned, and never ran
        if (!from.end.Load(&to.end)) to.end = end;
        const int32_t lost = from.dropped.load(std::memory_order_acquire);
        if (lost > 0) {
            to.capped = true;
            to.cut = from.first_dropped;
            trace.dropped += static_cast<uint64_t>(lost);
            ++capped;
        }
        Convert(from, trace, to, passages, waits[k]);
        if (index_of.size() <= static_cast<size_t>(from.id)) index_of.resize(static_cast<size_t>(from.id) + 1, SIZE_MAX);
        index_of[static_cast<size_t>(from.id)] = k;
    }
    trace.AddReleases(passages);
    const int32_t spawned = trace.Name("spawned"), ended = trace.Name("ended");
    for (size_t k = 0; k < tracks.size(); ++k) {
        const ZaviTrack &t = *tracks[k];
        if (t.parent >= 0 && t.start.set.load(std::memory_order_acquire) != 0)
            trace.links.push_back({zavi_timeline::kProcess, spawned, static_cast<int32_t>(index_of[static_cast<size_t>(t.parent)]),
                                   static_cast<int32_t>(k), t.spawned_at, trace.tracks[k].start, false, false});
        for (const auto &[id, when] : waits[k]) {
            if (static_cast<size_t>(id) >= index_of.size() || index_of[static_cast<size_t>(id)] == SIZE_MAX) continue;
            const size_t from = index_of[static_cast<size_t>(id)];
            trace.links.push_back({zavi_timeline::kProcess, ended, static_cast<int32_t>(from), static_cast<int32_t>(k),
                                   trace.tracks[from].end, when, true, true});
        }
    }
    FILE *f = recorder.file;
    zavi_timeline::Write(f, std::move(trace));
    // Written whole, then renamed over the target, which again must be a regular file or nothing; else the
    // target stays as it was and the temporary file goes.
    errno = 0;
    const bool written = fflush(f) == 0 && !ferror(f);
    const int write_cause = errno;
    const bool closed = fclose(f) == 0;
    const int cause = !written ? write_cause : errno;
    const char *unfit = written && closed ? Unfit(recorder.folder, recorder.name.c_str()) : nullptr;
    if (!written || !closed) {
        fprintf(stderr, "zavi: the trace %s could not be written whole: %s\n", recorder.path, strerror(cause ? cause : EIO));
    } else if (unfit != nullptr) {
        fprintf(stderr, "zavi: the trace %s was not written: it %s\n", recorder.path, unfit);
    } else if (renameat(recorder.folder, recorder.temporary.c_str(), recorder.folder, recorder.name.c_str()) != 0) {
        fprintf(stderr, "zavi: the trace %s could not be renamed into place: %s\n", recorder.path, strerror(errno));
    } else {
        recorder.temporary.clear();
    }
    if (!recorder.temporary.empty()) unlinkat(recorder.folder, recorder.temporary.c_str(), 0);
    if (capped)
        fprintf(stderr,
                "zavi: the trace %s is capped: it reached ZAVI_TRACE_CAP=%lld events, %lld later events of %d of %zu "
                "processes left out\n",
                recorder.path, static_cast<long long>(recorder.cap), static_cast<long long>(trace.dropped), capped,
                tracks.size());
}

// Before main: ZAVI_TRACE names the file. Its target is checked now (a regular file or nothing: never
// written through a link, nor a device or a directory) and the trace goes to a temporary file created
// exclusively beside it, renamed over it at the end: a run killed before leaves what was there. A path
// that cannot be written is said at once; the run goes on without a trace then.
bool OpenTrace(const char *path) {
    const std::string text = path;
    const size_t slash = text.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
    recorder.name = text.substr(slash == std::string::npos ? 0 : slash + 1);
    recorder.folder = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const char *unfit = recorder.name.empty() ? "names a folder, not a file"
                        : recorder.folder < 0 ? nullptr
                                              : Unfit(recorder.folder, recorder.name.c_str());
    int fd = -1;
    std::string stem = ".";
    stem.append(recorder.name, 0, 200).append(".partial.").append(std::to_string(getpid())).append(".");
    for (int attempt = 0; recorder.folder >= 0 && unfit == nullptr && fd < 0 && attempt < 100; ++attempt) {
        recorder.temporary = stem;
        recorder.temporary.append(std::to_string(attempt));
        fd = openat(recorder.folder, recorder.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd >= 0 && (recorder.file = fdopen(fd, "w")) != nullptr) return true;
    if (unfit != nullptr) {
        fprintf(stderr, "zavi: ZAVI_TRACE=%s %s: the run records no trace\n", path, unfit);
    } else {
        fprintf(stderr, "zavi: ZAVI_TRACE=%s cannot be written (%s): the run records no trace\n", path,
                strerror(errno));
    }
    if (fd >= 0) {
        close(fd);
        unlinkat(recorder.folder, recorder.temporary.c_str(), 0);
    }
    if (recorder.folder >= 0) close(recorder.folder);
    return false;
}

void StartTrace() {
    const char *path = getenv("ZAVI_TRACE");
    if (path == nullptr || *path == '\0') return;
    clock_gettime(CLOCK_MONOTONIC, &recorder.origin);
    if (!OpenTrace(path)) return;
    static char buffer[1 << 16];
    setvbuf(recorder.file, buffer, _IOFBF, sizeof buffer);
    recorder.path = path;
    recorder.cap = CapFromEnvironment();
    recorder.pid = getpid();
    own = NewTrack(0);
    own->start.Store(0);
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
    const int64_t now = Now(track);
    if (kind == ZAVI_TRACE_BARRIER) CloseEpisode(track, now);
    if (track->depth < kDeepest) track->arrivals[track->depth] = now;
    ++track->depth;
}

void zavi_trace_release(int32_t kind) {
    ZaviTrack *track = own;
    if (track == nullptr || track->depth == 0) return;
    const int64_t now = Now(track);
    --track->depth;
    if (track->depth >= kDeepest) return;
    Append(track, {track->arrivals[track->depth], now, kind, 0, 0, 0});
    if (kind == ZAVI_TRACE_JOIN) track->joined_at = now;
    // The first lock a process takes outside other waits numbers it, as the program numbers its processes.
    if (kind == ZAVI_TRACE_LOCK && track->depth == 0 && track->number.load(std::memory_order_relaxed) < 0)
        track->number.store(recorder.locked.fetch_add(1, std::memory_order_relaxed), std::memory_order_release);
}

void zavi_trace_barrier_release(const void *barrier, int32_t last) {
    ZaviTrack *track = own;
    if (track == nullptr || track->depth == 0) return;
    const int64_t now = Now(track);
    --track->depth;
    track->episode_start = now;
    if (track->depth >= kDeepest) return;
    int32_t episode = -1;
    for (int32_t k = 0; k < kBarriers; ++k) {
        if (track->barriers[k] == nullptr) track->barriers[k] = barrier;
        if (track->barriers[k] == barrier) {
            episode = track->passed[k]++;
            break;
        }
    }
    Append(track, {track->arrivals[track->depth], now, ZAVI_TRACE_BARRIER, episode, last,
                   static_cast<uint64_t>(reinterpret_cast<uintptr_t>(barrier))});
}

void zavi_trace_mark(int32_t kind, int32_t number, int32_t count) {
    if (own != nullptr) Append(own, {Now(own), -1, kind, number, count, 0});
}

ZaviTrack *zavi_trace_new_process(int32_t id) { return zavi_trace_on ? NewTrack(id) : nullptr; }

void zavi_trace_process_starts(ZaviTrack *track) {
    own = track;
    track->episode_start = Now(track);
    track->start.Store(track->episode_start);
}

void zavi_trace_process_ends(void) {
    if (own == nullptr || own->ended) return;
    const int64_t now = Now(own);
    CloseEpisode(own, now);
    own->ended = true;
    own->end.Store(now);
}

void zavi_trace_spawned(int32_t id, int32_t running) {
    if (own == nullptr) return;
    Append(own, {own->spawn_at, -1, kSpawn, id, 0, 0});
    Append(own, {own->spawn_at, -1, kRunning, running, 0, 0});
}

void zavi_trace_waited(int32_t id, int32_t running) {
    if (own == nullptr) return;
    Append(own, {own->joined_at, -1, kWaited, id, 0, 0});
    Append(own, {own->joined_at, -1, kRunning, running, 0, 0});
}
