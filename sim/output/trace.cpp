// zavi-sim: the timeline's spans, instants, counters and flows, handed to the
// timeline's writer.
#include "output/trace.h"

#include <algorithm>
#include <tuple>
#include <string_view>

namespace {

using zavi_timeline::Category;

Category CatOf(TraceKind k) {
    switch (k) {
        case TraceKind::kKernel: return zavi_timeline::kKernel;
        case TraceKind::kBarrier: return zavi_timeline::kBarrier;
        case TraceKind::kLock: return zavi_timeline::kLock;
        case TraceKind::kSemaphore: return zavi_timeline::kSemaphore;
        case TraceKind::kFlag: return zavi_timeline::kFlag;
        default: return zavi_timeline::kRuntime;
    }
}

Category CategoryNamed(std::string_view name) {
    for (uint8_t c = 0; c < zavi_timeline::kCategories; ++c)
        if (name == zavi_timeline::CategoryName(static_cast<Category>(c))) return static_cast<Category>(c);
    return zavi_timeline::kRuntime;
}

std::string_view Bare(const std::string &name) { return std::string_view(name).substr(0, name.find('(')); }

void AddArg(zavi_timeline::Point &p, const char *key, uint64_t value) {
    p.arg[p.args++] = {key, static_cast<int64_t>(value)};
}

}  // namespace

TraceKind TraceKindOf(const Function &f) {
    if (f.category == kKernels) return TraceKind::kKernel;
    if (f.category != kRuntime) return TraceKind::kOther;
    switch (zavi_timeline::RuntimeCategory(std::string(Bare(f.name)))) {
        case zavi_timeline::kBarrier: return TraceKind::kBarrier;
        case zavi_timeline::kLock: return TraceKind::kLock;
        case zavi_timeline::kSemaphore: return TraceKind::kSemaphore;
        case zavi_timeline::kFlag: return TraceKind::kFlag;
        default: return TraceKind::kRuntime;
    }
}

SimTrace::SimTrace(const std::vector<Function> &functions, uint64_t mhz, uint64_t resolution, uint64_t cap)
    : functions_(functions), function_names_(functions.size(), -1), mhz_(mhz), resolution_(resolution), cap_(cap) {
    kinds_.reserve(functions.size());
    for (const Function &f : functions) kinds_.push_back(TraceKindOf(f));
    Name("initialization");
    Name("factorization");
}

// The names are the functions', the vocabulary's and one per process's counters: bounded by the image and
// the processes, never by the events.
int32_t SimTrace::Name(const std::string &name) {
    const auto [at, added] = name_index_.try_emplace(name, static_cast<int32_t>(names_.size()));
    if (added) names_.push_back(name);
    return at->second;
}

SimTrace::Track &SimTrace::TrackOf(int32_t p) {
    if (static_cast<size_t>(p) >= tracks_.size()) tracks_.resize(static_cast<size_t>(p) + 1);
    return tracks_[static_cast<size_t>(p)];
}

void SimTrace::Keep(const Event &e) {
    Track &t = TrackOf(e.tid);
    if (events_.size() < cap_) {
        events_.push_back(e);
        return;
    }
    // Where the track was cut: the earliest start of a span left out, or the time a sample was taken (its
    // interval began long before, and what came since has been kept).
    ++dropped_;
    const uint64_t at = e.ph == 'C' ? e.end : e.start;
    if (!t.cut || at < t.cut_at) t.cut_at = at;
    t.cut = true;
}

void SimTrace::Start(int32_t p, uint64_t clock) {
    Track &t = TrackOf(p);
    t.started = true;
    t.start = clock;
    t.next_counter = clock + resolution_ * kCounterIntervals;
    t.counted_from = clock;
}

void SimTrace::FlushKernel(int32_t, Track &t) {
    if (!t.pending) return;
    t.pending = false;
    Keep(t.kernel);
}

// The innermost open call ends at clock.
void SimTrace::Close(int32_t p, Track &t, uint64_t clock) {
    const Open o = t.open.back();
    t.open.pop_back();
    if (o.kind == TraceKind::kKernel) {
        // Merged into the kernel span kept back when it is the same kernel, close enough, and nothing came
        // between (a span kept since flushed it).
        if (t.pending && t.kernel.name == o.name && o.start - t.kernel.end < resolution_) {
            t.kernel.end = clock;
            t.kernel.cycles += clock - o.start;
            ++t.kernel.calls;
            return;
        }
        FlushKernel(p, t);
        t.pending = true;
        t.kernel = Event{};
        t.kernel.ph = 'X';
        t.kernel.cat = zavi_timeline::kKernel;
        t.kernel.level = 2;
        t.kernel.tid = p;
        t.kernel.name = o.name;
        t.kernel.start = o.start;
        t.kernel.end = clock;
        t.kernel.cycles = clock - o.start;
        t.kernel.calls = 1;
        return;
    }
    // A run-time call: inside a kernel span (still open) it is that span's child; otherwise it comes between
    // two kernel spans, which are then not merged.
    if (t.open.empty()) FlushKernel(p, t);
    // The first lock a process takes numbers it, as the program numbers its processes.
    if (o.kind == TraceKind::kLock && t.number < 0) t.number = numbered_++;
    Event e{};
    e.ph = 'X';
    e.cat = CatOf(o.kind);
    e.level = static_cast<uint8_t>(2 + t.open.size());
    const bool barrier = o.kind == TraceKind::kBarrier && t.arrived;
    if (barrier) {
        t.arrived = false;
        e.episode = t.episode;
        e.address = t.address;
        e.last = t.releaser;
    }
    e.tid = p;
    e.name = o.name;
    e.start = o.start;
    e.end = clock;
    e.cycles = clock - o.start;
    e.calls = 1;
    const size_t kept = events_.size();
    Keep(e);
    if (barrier) t.barrier_event = kept < events_.size() ? kept : SIZE_MAX;
}

void SimTrace::Block(int32_t p, uint32_t address, int32_t f, uint32_t ra, uint64_t clock) {
    if (stopped_) return;
    Track &t = TrackOf(p);
    if (t.ended) return;
    // Leaving: the block at a call's return address.
    while (!t.open.empty() && address == t.open.back().ra) Close(p, t, clock);
    const size_t fi = static_cast<size_t>(f);
    const TraceKind kind = kinds_[fi];
    if (kind == TraceKind::kOther || address != functions_[fi].start) return;
    // Entering: a kernel from outside every kernel; the run-time from outside the run-time.
    const bool in_kernel = !t.open.empty() && t.open.front().kind == TraceKind::kKernel;
    const bool in_runtime = !t.open.empty() && t.open.back().kind != TraceKind::kKernel;
    if (kind == TraceKind::kKernel ? in_kernel || in_runtime : in_runtime) return;
    if (kind == TraceKind::kKernel && !t.kernel_called) {
        t.kernel_called = true;
        t.first_kernel = clock;
    }
    if (function_names_[fi] < 0) function_names_[fi] = Name(std::string(Bare(functions_[fi].name)));
    t.open.push_back({kind, function_names_[fi], clock, ra});
}

void SimTrace::EndTrack(int32_t p, Track &t, uint64_t clock) {
    if (!t.started || t.ended) return;
    while (!t.open.empty()) Close(p, t, clock);
    FlushKernel(p, t);
    t.end = clock;
    t.ended = true;
}

void SimTrace::End(int32_t p, uint64_t clock) {
    if (!stopped_) EndTrack(p, TrackOf(p), clock);
}

void SimTrace::Stop(const std::vector<uint64_t> &clocks) {
    if (stopped_) return;
    for (size_t p = 0; p < clocks.size(); ++p) EndTrack(static_cast<int32_t>(p), TrackOf(static_cast<int32_t>(p)), clocks[p]);
    stopped_ = true;
}

void SimTrace::Instant(int32_t p, const char *cat, const std::string &name, uint64_t clock, int64_t process) {
    if (stopped_) return;
    Event e{};
    e.ph = 'i';
    e.cat = CategoryNamed(cat);
    e.link = name == "spawn" && process >= 0 ? Link::kSpawn : name == "wait" && process >= 0 ? Link::kEnded : Link::kNone;
    e.tid = p;
    e.name = Name(name);
    e.start = e.end = clock;
    e.process = process;
    Keep(e);
}

void SimTrace::Mark(int32_t p, const char *name, uint64_t clock, int64_t id) { Instant(p, "marker", name, clock, id); }

void SimTrace::Arrival(int32_t p, uint32_t address) {
    if (stopped_) return;
    Track &t = TrackOf(p);
    if (t.ended || t.arrived || t.open.empty() || t.open.back().kind != TraceKind::kBarrier) return;
    auto at = std::find_if(t.passages.begin(), t.passages.end(), [address](const auto &a) { return a.first == address; });
    if (at == t.passages.end()) at = t.passages.insert(t.passages.end(), {address, 0});
    t.arrived = true;
    t.address = address;
    t.episode = at->second++;
    t.releaser = false;
    // The arrivals of one episode all come before any of the next: the latest one before is its last.
    auto latest = std::find_if(latest_.begin(), latest_.end(), [address](const auto &l) { return l.first == address; });
    if (latest == latest_.end()) latest = latest_.insert(latest_.end(), {address, {p, t.episode}});
    if (latest->second.second < t.episode) MarkLast(latest->second, address);
    latest->second = {p, t.episode};
}

// The arrival (process, episode) at address released its episode: its wait, open or kept, says so.
void SimTrace::MarkLast(const std::pair<int32_t, int32_t> &arrival, uint32_t address) {
    Track &t = TrackOf(arrival.first);
    if (t.arrived && t.address == address && t.episode == arrival.second) {
        t.releaser = true;
    } else if (t.barrier_event != SIZE_MAX) {
        Event &e = events_[t.barrier_event];
        if (e.address == address && e.episode == arrival.second) e.last = true;
    }
}

void SimTrace::Joining(int32_t p, uint64_t clock) {
    Track &t = TrackOf(p);
    if (stopped_ || t.ended || (!t.open.empty() && t.open.back().kind != TraceKind::kKernel)) return;
    t.open.push_back({TraceKind::kRuntime, Name("zavi_wait"), clock, kNoReturn});
}

void SimTrace::Joined(int32_t p, int32_t ended, uint64_t clock) {
    if (stopped_) return;
    Track &t = TrackOf(p);
    if (!t.open.empty() && t.open.back().ra == kNoReturn) Close(p, t, clock);
    Instant(p, "process", "wait", clock, ended);
}

bool SimTrace::CounterDue(int32_t p, uint64_t clock) const {
    const size_t k = static_cast<size_t>(p);
    return !stopped_ && k < tracks_.size() && clock >= tracks_[k].next_counter;
}

void SimTrace::Counter(int32_t p, uint64_t clock, const TraceCounts &total) {
    Track &t = TrackOf(p);
    const uint64_t interval = resolution_ * kCounterIntervals;
    const auto keep = [&](uint64_t end, const TraceCounts &counts) {
        Event e{};
        e.ph = 'C';
        e.cat = zavi_timeline::kMemory;
        e.tid = p;
        e.name = Name("process " + std::to_string(p) + " memory");
        e.start = t.counted_from;  // the interval, shown from its start
        e.end = end;
        e.counts = {counts.l1, counts.l2, counts.l3, counts.transfers, counts.upgrades, counts.bandwidth_waits};
        t.counted_from = end;
        Keep(e);
    };
    // A mark that starts the reported stretch again clears the counts: they start from 0 there.
    const auto since = [](uint64_t now, uint64_t before) { return now >= before ? now - before : now; };
    const TraceCounts delta{since(total.l1, t.last.l1),
                            since(total.l2, t.last.l2),
                            since(total.l3, t.last.l3),
                            since(total.transfers, t.last.transfers),
                            since(total.upgrades, t.last.upgrades),
                            since(total.bandwidth_waits, t.last.bandwidth_waits)};
    t.last = total;
    // The intervals lie on a grid from the track's start: what the counts show does not depend on which
    // block start after a boundary took them (a fast-forwarded spin reaches fewer of them, none with a miss).
    // The first interval this sample closes has the counts since the last; any later one it passes, none.
    if (clock < t.next_counter) return keep(clock, delta);  // the process's last, closed where it ended
    keep(t.next_counter, delta);
    for (t.next_counter += interval; t.next_counter <= clock; t.next_counter += interval)
        keep(t.next_counter, TraceCounts{});
}

// Picoseconds, cut (not rounded), with no overflow short of 2^64 ps: at any clock of up to 10^6 MHz each
// cycle has a time of its own, and the times of one track keep their order and the spans their nesting.
int64_t SimTrace::Time(uint64_t cycles) const {
    return static_cast<int64_t>(cycles / mhz_ * 1000000 + cycles % mhz_ * 1000000 / mhz_);
}

// The two phases of each track, from its spans: the factorization starts with the run's first kernel
// call (in simulated time, whichever process makes it), or on a track where a span is under way then, with
// that span; the initialization is the time before. They are kept whatever the cap.
void SimTrace::AddPhases() {
    bool any = false;
    uint64_t first = 0;
    for (const Track &t : tracks_)
        if (t.started && t.kernel_called && (!any || t.first_kernel < first)) {
            any = true;
            first = t.first_kernel;
        }
    std::vector<std::vector<const Event *>> spans(tracks_.size());
    for (const Event &e : events_)
        if (e.ph == 'X') spans[static_cast<size_t>(e.tid)].push_back(&e);
    std::vector<Event> phases;
    for (size_t p = 0; p < tracks_.size(); ++p) {
        const Track &t = tracks_[p];
        if (!t.started) continue;
        uint64_t boundary = any ? std::clamp(first, t.start, t.end) : t.end;
        if (any) {
            // The outermost spans, in time order: the first that ends past the start moves it to its own.
            std::vector<const Event *> &s = spans[p];
            std::sort(s.begin(), s.end(), [](const Event *a, const Event *b) {
                return a->start != b->start ? a->start < b->start : a->end > b->end;
            });
            uint64_t outer_end = 0;
            for (const Event *e : s) {
                if (e->start < outer_end) continue;  // inside an outer one
                outer_end = e->end;
                if (e->end > first) {
                    boundary = std::max(std::min(boundary, e->start), t.start);
                    break;
                }
            }
        }
        for (const auto &[name, from, to] : {std::tuple{0, t.start, boundary}, std::tuple{1, boundary, t.end}}) {
            if (to == from) continue;  // none of no time
            Event e{};
            e.ph = 'X';
            e.cat = zavi_timeline::kPhase;
            e.level = 0;
            e.tid = static_cast<int32_t>(p);
            e.name = name;
            e.start = from;
            e.end = to;
            e.cycles = to - from;
            phases.push_back(e);
        }
    }
    events_.insert(events_.end(), phases.begin(), phases.end());
}

// The records as the writer's tracks: spans, the kernels' counters, instants, samples and flows.
zavi_timeline::Trace SimTrace::Timeline(const std::vector<uint64_t> &end_clocks) {
    zavi_timeline::Trace trace;
    trace.source = "zavi-sim";
    trace.program = "lu (zavi-sim)";
    trace.decimals = 6;
    trace.names = names_;
    trace.cap = cap_;
    trace.dropped = dropped_;
    uint64_t end = 0;
    for (const uint64_t c : end_clocks) end = std::max(end, c);
    trace.end = Time(end);
    trace.other = "\"resolution\":" + std::to_string(resolution_) + ",\"mhz\":" + std::to_string(mhz_);
    std::vector<int32_t> index(tracks_.size(), -1);  // per process, its track in the trace
    for (size_t p = 0; p < tracks_.size(); ++p) {
        const Track &t = tracks_[p];
        if (!t.started) continue;
        index[p] = static_cast<int32_t>(trace.tracks.size());
        zavi_timeline::Track &track = trace.tracks.emplace_back();
        track.tid = static_cast<int32_t>(p);
        track.number = t.number;
        track.start = Time(t.start);
        track.end = Time(t.end);
        track.capped = t.cut;
        track.cut = Time(t.cut_at);
    }
    const int32_t kernels = trace.Name("kernels");
    std::vector<zavi_timeline::Passage> passages;
    std::vector<const Event *> links;
    for (const Event &e : events_) {
        const int32_t at = static_cast<size_t>(e.tid) < index.size() ? index[static_cast<size_t>(e.tid)] : -1;
        if (at < 0) continue;
        zavi_timeline::Track &track = trace.tracks[static_cast<size_t>(at)];
        zavi_timeline::Point point;
        point.time = Time(e.start);
        point.category = e.cat;
        point.name = e.name;
        switch (e.ph) {
            case 'X':
                track.spans.push_back({Time(e.start), Time(e.end), e.name, e.cat, e.level});
                if (e.episode >= 0)
                    passages.push_back({at, e.address, e.episode, Time(e.end), e.last});
                if (e.cat != zavi_timeline::kKernel) continue;
                // The kernel span's calls and own cycles, while it lasts.
                point.ph = 'C';
                point.name = kernels;
                AddArg(point, "calls", e.calls);
                AddArg(point, "cycles", e.cycles);
                track.points.push_back(point);
                point.time = Time(e.end);
                point.before_ends = true;
                point.arg[0].value = point.arg[1].value = 0;
                break;
            case 'i':
                if (e.process >= 0) AddArg(point, e.cat == zavi_timeline::kMarker ? "id" : "process", static_cast<uint64_t>(e.process));
                if (e.link != Link::kNone) links.push_back(&e);
                break;
            case 'C':
                point.ph = 'C';
                AddArg(point, "L1 misses", e.counts.l1);
                AddArg(point, "L2 misses", e.counts.l2);
                AddArg(point, "L3 misses", e.counts.l3);
                AddArg(point, "transfers", e.counts.transfers);
                AddArg(point, "upgrades", e.counts.upgrades);
                AddArg(point, "bandwidth wait cycles", e.counts.bandwidth_waits);
                break;
        }
        track.points.push_back(point);
    }
    trace.AddReleases(passages);
    // A spawn to the new process's start; a process's end to the zavi_wait that returned with it.
    const int32_t spawned = trace.Name("spawned"), ended = trace.Name("ended");
    for (const Event *e : links) {
        const size_t other = static_cast<size_t>(e->process);
        if (other >= index.size() || index[other] < 0) continue;
        const int32_t here = index[static_cast<size_t>(e->tid)], there = index[other];
        if (e->link == Link::kSpawn)
            trace.links.push_back({zavi_timeline::kProcess, spawned, here, there, Time(e->start),
                                   Time(tracks_[other].start), false, false});
        else
            trace.links.push_back({zavi_timeline::kProcess, ended, there, here, Time(tracks_[other].end),
                                   Time(e->start), true, true});
    }
    return trace;
}

void SimTrace::Write(FILE *out, const std::vector<uint64_t> &end_clocks) {
    if (!stopped_)
        for (size_t p = 0; p < end_clocks.size(); ++p)
            EndTrack(static_cast<int32_t>(p), TrackOf(static_cast<int32_t>(p)), end_clocks[p]);
    for (const auto &[address, arrival] : latest_) MarkLast(arrival, address);  // each barrier's last episode
    AddPhases();
    zavi_timeline::Write(out, Timeline(end_clocks));
}
