// Where the primitives' waits begin and end and where the marks are made,
// for a timeline of the run. The host run-time builds the primitives with
// ZAVI_WAIT_POINTS defined, and each point becomes one predictable branch
// on its recorder's flag (host/zavi_trace.h). Every other build, the
// simulator's image among them, compiles the points to nothing, so its
// code is what it was without them.
#ifndef ZAVI_WAIT_POINTS_H
#define ZAVI_WAIT_POINTS_H

// What a wait or a mark is, as the primitives and services report it.
enum {
    ZAVI_TRACE_BARRIER = 0,  // a barrier episode: the span from arrival to release
    ZAVI_TRACE_LOCK = 1,     // zavi_lock until it holds the lock
    ZAVI_TRACE_SEMA = 2,     // zavi_psema until it has a unit
    ZAVI_TRACE_FLAG = 3,     // zavi_flag_wait until the flag lets it through
    ZAVI_TRACE_JOIN = 4,     // zavi_wait until a started process has ended
    ZAVI_TRACE_MARK = 5,     // zavi_simulation_mark, its number
    ZAVI_TRACE_MARK_ID = 6,  // zavi_simulation_mark_id, its identifier
    ZAVI_TRACE_FINISH = 7    // zavi_finish
};

#ifdef ZAVI_WAIT_POINTS
#include "zavi_trace.h"
#define ZAVI_WAIT_ARRIVE(kind) \
    do { \
        if (__builtin_expect(zavi_trace_on, 0)) zavi_trace_arrive(kind); \
    } while (0)
#define ZAVI_WAIT_RELEASE(kind) \
    do { \
        if (__builtin_expect(zavi_trace_on, 0)) zavi_trace_release(kind); \
    } while (0)
#define ZAVI_MARK_POINT(kind, number, count) \
    do { \
        if (__builtin_expect(zavi_trace_on, 0)) zavi_trace_mark(kind, number, count); \
    } while (0)
#else
#define ZAVI_WAIT_ARRIVE(kind) ((void)0)
#define ZAVI_WAIT_RELEASE(kind) ((void)0)
#define ZAVI_MARK_POINT(kind, number, count) ((void)0)
#endif

#endif
