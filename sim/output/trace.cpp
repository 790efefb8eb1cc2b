// zavi-sim: the timeline's spans, instants and counters, and the file.
#include "output/trace.h"

#include <inttypes.h>

#include <algorithm>
#include <tuple>
#include <string_view>

namespace {

const char *const kCats[] = {"phase", "kernel", "barrier", "lock", "semaphore", "flag", "runtime",
                             "process", "marker", "trace", "memory"};
enum : uint8_t { kPhase, kKernelCat, kBarrierCat, kLockCat, kSemaCat, kFlagCat, kRuntimeCat, kProcessCat,
                 kMarkerCat, kTraceCat, kMemoryCat };

uint8_t CatOf(TraceKind k) {
    switch (k) {
        case TraceKind::kKernel: return kKernelCat;
        case TraceKind::kBarrier: return kBarrierCat;
        case TraceKind::kLock: return kLockCat;
        case TraceKind::kSemaphore: return kSemaCat;
        case TraceKind::kFlag: return kFlagCat;
        default: return kRuntimeCat;
    }
}

std::string_view Bare(const std::string &name) { return std::string_view(name).substr(0, name.find('(')); }

// A JSON string's contents (the names are the image's, escaped for display already, but a quote or a
// backslash may remain).
std::string Json(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            char code[8];
            snprintf(code, sizeof code, "\\u%04x", c);
            out += code;
        } else {
            out += c;
        }
    }
    return out;
}

// Cycles as whole nanoseconds, cut (not rounded), with no overflow short of 2^64 ns.
uint64_t Nanoseconds(uint64_t cycles, uint64_t mhz) { return cycles / mhz * 1000 + cycles % mhz * 1000 / mhz; }

}  // namespace

TraceKind TraceKindOf(const Function &f) {
    if (f.category == kKernels) return TraceKind::kKernel;
    if (f.category != kRuntime) return TraceKind::kOther;
    const std::string_view name = Bare(f.name);
    if (name == "zavi_barrier") return TraceKind::kBarrier;
    if (name == "zavi_lock") return TraceKind::kLock;
    if (name == "zavi_psema") return TraceKind::kSemaphore;
    if (name.starts_with("zavi_flag_") && name != "zavi_flag_init") return TraceKind::kFlag;
    return TraceKind::kRuntime;
}

SimTrace::SimTrace(const std::vector<Function> &functions, uint64_t mhz, uint64_t resolution, uint64_t cap)
    : functions_(functions), function_names_(functions.size(), -1), mhz_(mhz), resolution_(resolution), cap_(cap) {
    kinds_.reserve(functions.size());
    for (const Function &f : functions) kinds_.push_back(TraceKindOf(f));
    Name("initialization");
    Name("factorization");
}

int32_t SimTrace::Name(const std::string &name) {
    const auto at = std::find(names_.begin(), names_.end(), name);
    if (at != names_.end()) return static_cast<int32_t>(at - names_.begin());
    names_.push_back(name);
    return static_cast<int32_t>(names_.size() - 1);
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
    ++dropped_;
    if (!t.cut) {  // where the track was cut, beyond the cap: one per track
        t.cut = true;
        Event cut{};
        cut.ph = 'i';
        cut.cat = kTraceCat;
        cut.tid = e.tid;
        cut.name = Name("trace capped");
        cut.start = cut.end = e.start;
        events_.push_back(cut);
    }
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
        t.kernel.cat = kKernelCat;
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
    Event e{};
    e.ph = 'X';
    e.cat = CatOf(o.kind);
    e.tid = p;
    e.name = o.name;
    e.start = o.start;
    e.end = clock;
    e.cycles = clock - o.start;
    e.calls = 1;
    Keep(e);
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
    e.cat = static_cast<uint8_t>(std::find_if(std::begin(kCats), std::end(kCats),
                                              [cat](const char *c) { return std::string_view(c) == cat; }) -
                                 std::begin(kCats));
    e.tid = p;
    e.name = Name(name);
    e.start = e.end = clock;
    e.process = process;
    Keep(e);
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
        e.cat = kMemoryCat;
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

// Microseconds with three decimals (whole nanoseconds at any clock of up to 1000 MHz and below): the
// cycles are cut to nanoseconds, so the times of one track keep their order and the spans their nesting.
std::string SimTrace::Time(uint64_t cycles) const {
    const uint64_t ns = Nanoseconds(cycles, mhz_);
    char text[32];
    snprintf(text, sizeof text, "%" PRIu64 ".%03" PRIu64, ns / 1000, ns % 1000);
    return text;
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
            e.cat = kPhase;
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

void SimTrace::Write(FILE *out, const std::vector<uint64_t> &end_clocks) {
    if (!stopped_)
        for (size_t p = 0; p < end_clocks.size(); ++p)
            EndTrack(static_cast<int32_t>(p), TrackOf(static_cast<int32_t>(p)), end_clocks[p]);
    AddPhases();
    // Per track in time order, a span before those it holds (the longer first at one time).
    std::vector<size_t> order(events_.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [this](size_t a, size_t b) {
        const Event &x = events_[a], &y = events_[b];
        if (x.tid != y.tid) return x.tid < y.tid;
        if (x.start != y.start) return x.start < y.start;
        return x.end > y.end;
    });
    fprintf(out, "{\"traceEvents\":[\n");
    fprintf(out, "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":0,\"tid\":0,\"args\":{\"name\":\"lu (zavi-sim)\"}}");
    for (size_t p = 0; p < tracks_.size(); ++p) {
        if (!tracks_[p].started) continue;
        fprintf(out, ",\n{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":0,\"tid\":%zu,\"args\":{\"name\":\"process %zu\"}}",
                p, p);
        fprintf(out, ",\n{\"name\":\"thread_sort_index\",\"ph\":\"M\",\"pid\":0,\"tid\":%zu,\"args\":{\"sort_index\":%zu}}",
                p, p);
    }
    for (const size_t k : order) {
        const Event &e = events_[k];
        const std::string name = Json(names_[static_cast<size_t>(e.name)]);
        const std::string ts = Time(e.start);
        switch (e.ph) {
            case 'X': {
                const uint64_t ns_start = Nanoseconds(e.start, mhz_);
                const uint64_t ns_end = Nanoseconds(e.end, mhz_);
                const uint64_t dur = ns_end - ns_start;
                fprintf(out,
                        ",\n{\"name\":\"%s\",\"cat\":\"%s\",\"ph\":\"X\",\"ts\":%s,\"dur\":%" PRIu64 ".%03" PRIu64
                        ",\"pid\":0,\"tid\":%d,\"args\":{\"cycles\":%" PRIu64 ",\"calls\":%" PRIu64 "}}",
                        name.c_str(), kCats[e.cat], ts.c_str(), dur / 1000, dur % 1000, e.tid, e.cycles, e.calls);
                break;
            }
            case 'i':
                fprintf(out, ",\n{\"name\":\"%s\",\"cat\":\"%s\",\"ph\":\"i\",\"s\":\"t\",\"ts\":%s,\"pid\":0,\"tid\":%d",
                        name.c_str(), kCats[e.cat], ts.c_str(), e.tid);
                if (e.process >= 0) fprintf(out, ",\"args\":{\"process\":%" PRId64 "}", e.process);
                fprintf(out, "}");
                break;
            case 'C':
                fprintf(out,
                        ",\n{\"name\":\"%s\",\"cat\":\"memory\",\"ph\":\"C\",\"ts\":%s,\"pid\":0,\"tid\":%d,\"args\":{"
                        "\"L1 misses\":%" PRIu64 ",\"L2 misses\":%" PRIu64 ",\"L3 misses\":%" PRIu64
                        ",\"transfers\":%" PRIu64 ",\"upgrades\":%" PRIu64 ",\"bandwidth wait cycles\":%" PRIu64 "}}",
                        name.c_str(), ts.c_str(), e.tid, e.counts.l1, e.counts.l2, e.counts.l3, e.counts.transfers,
                        e.counts.upgrades, e.counts.bandwidth_waits);
                break;
        }
    }
    uint64_t end = 0;
    for (const uint64_t c : end_clocks) end = std::max(end, c);
    fprintf(out,
            "\n],\n\"displayTimeUnit\":\"ms\",\n\"otherData\":{\"source\":\"zavi-sim\",\"capped\":%s,\"cap\":%" PRIu64
            ",\"dropped\":%" PRIu64 ",\"processes\":%zu,\"end\":%s,\"resolution\":%" PRIu64 ",\"mhz\":%" PRIu64 "}}\n",
            dropped_ ? "true" : "false", cap_, dropped_, end_clocks.size(), Time(end).c_str(), resolution_, mhz_);
}
