// Simulation markers, event and fast-simulation hooks, and the time-value
// subtraction. Natively the numbered marks time the stretch between the
// marks named by ZAVI_1 and ZAVI_2 and end the run at the last one.
//
// The state is plain process-wide memory without a lock: marks are made
// from one process at a time.
#include "zavi.h"
#include "zavi_entry.h"
#include "zavi_marks.h"
#include "zavi_wait_points.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int32_t mark = 0;   // marks made so far: the number of the next mark
int32_t mark1 = 0;  // the timed stretch starts here
int32_t mark2 = 0;  // the run ends here; -1: never
struct timeval tv1 = {};
int32_t first = 1;
int32_t marks[kZaviMarkIds];

}  // namespace

extern "C" {

ZAVI_ENTRY void zavi_simulation_mark(void) {
    if (mark == 0) {
        gettimeofday(&tv1, nullptr);
        const ZaviStretch stretch = zavi_stretch(getenv);
        mark1 = stretch.first;
        mark2 = stretch.last;
    }
    if (mark == mark1) gettimeofday(&tv1, nullptr);
    ZAVI_MARK_POINT(ZAVI_TRACE_MARK, mark, 0);
    fprintf(stderr, "zavi_simulation_mark %d (native) (sim from %d to %d mark)\n", mark, mark1, mark2);
    if (mark == mark2) {
        struct timeval now, elapsed;
        gettimeofday(&now, nullptr);
        zavi_tvsub(&elapsed, &now, &tv1);
        const int64_t usec = static_cast<int64_t>(elapsed.tv_sec) * 1000000 + elapsed.tv_usec;
        fprintf(stderr, "zavi_simulation_mark FINISH %lld uzavi\n", static_cast<long long>(usec));
        exit(0);
    }
    ++mark;
}

// One operation under two names: the same state, the same entry point.
ZAVI_TWIN(zavi_simulation_mark_, zavi_simulation_mark, (void));

ZAVI_ENTRY void zavi_simulation_mark_id(int32_t id) {
    if (first) {
        memset(marks, 0, sizeof marks);
        first = 0;
    }
    int32_t &slot = marks[zavi_mark_id(id)];
    ZAVI_MARK_POINT(ZAVI_TRACE_MARK_ID, id, slot);
    fprintf(stderr, "zavi_simulation_mark(%d) %d (native)", id, slot);
    ++slot;
}

// Forwards: a call of zavi_simulation_mark_id, which a simulator sees.
ZAVI_ENTRY void zavi_simulation_mark_id_(int32_t id) { zavi_simulation_mark_id(id); }

ZAVI_ENTRY void zavi_finish(void) {
    static const char message[] = "zavi_finish called (end of simulation in native)";
    ZAVI_MARK_POINT(ZAVI_TRACE_FINISH, 0, 0);
    fwrite(message, 1, sizeof message - 1, stderr);
    exit(0);
}

ZAVI_ENTRY void zavi_tvsub(struct timeval *result, struct timeval *later, struct timeval *earlier) {
    int32_t usec = static_cast<int32_t>(later->tv_usec - earlier->tv_usec);
    int32_t sec = static_cast<int32_t>(later->tv_sec - earlier->tv_sec);
    if (usec < 0 && sec > 0) {
        --sec;
        usec += 1000000;
    }
    result->tv_usec = usec;
    if (usec < 0) {
        result->tv_sec = 0;
        result->tv_usec = 0;
        return;
    }
    result->tv_sec = sec;
    if (later->tv_sec < earlier->tv_sec) {
        result->tv_sec = 0;
        result->tv_usec = 0;
    }
}

// Event and fast-simulation hooks: nothing natively; a simulator gives
// them the meaning it models. Each twin is the same entry point.
ZAVI_ENTRY void zavi_preevent(int32_t) {}
ZAVI_ENTRY void zavi_postevent(int32_t) {}
ZAVI_ENTRY void zavi_fast_sim_begin(void) {}
ZAVI_ENTRY void zavi_fast_sim_end(void) {}
ZAVI_TWIN(zavi_preevent_, zavi_preevent, (int32_t));
ZAVI_TWIN(zavi_postevent_, zavi_postevent, (int32_t));
ZAVI_TWIN(zavi_fast_sim_begin_, zavi_fast_sim_begin, (void));
ZAVI_TWIN(zavi_fast_sim_end_, zavi_fast_sim_end, (void));

}  // extern "C"
