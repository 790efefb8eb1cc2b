// Where the primitives' waits begin and end and where the marks are made,
// for a timeline of the run. A run-time that records a timeline builds the
// primitives with ZAVI_WAIT_POINTS defined and implements the recorder's
// entry points declared below (the host run-time does, in
// host/zavi_trace.cpp); each point is then one predictable branch on
// zavi_trace_on. Every other build, the simulator's image among them,
// compiles the points to nothing, so its code is what it was without them.
#ifndef ZAVI_WAIT_POINTS_H
#define ZAVI_WAIT_POINTS_H

#include <stdint.h>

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

// The recorder's entry points (declared in every build, defined only by a
// run-time that records). zavi_trace_on is true when the run records a
// timeline; it is set once, before main, and never changes.
extern bool zavi_trace_on;
// The calling process arrives at a wait of the kind given, or leaves the
// wait it arrived at last. Waits nest (a flag's wait takes its lock).
void zavi_trace_arrive(int32_t kind);
void zavi_trace_release(int32_t kind);
// A barrier's wait ends: last is 1 for the arrival that released the
// episode, 0 for a process it released.
void zavi_trace_barrier_release(const void *barrier, int32_t last);
// A mark (ZAVI_TRACE_MARK, _MARK_ID, _FINISH) with its number; count is
// the marks of that identifier made before, for ZAVI_TRACE_MARK_ID.
void zavi_trace_mark(int32_t kind, int32_t number, int32_t count);

#ifdef ZAVI_WAIT_POINTS
#define ZAVI_WAIT_ARRIVE(kind) \
    do { \
        if (__builtin_expect(zavi_trace_on, 0)) zavi_trace_arrive(kind); \
    } while (0)
#define ZAVI_WAIT_RELEASE(kind) \
    do { \
        if (__builtin_expect(zavi_trace_on, 0)) zavi_trace_release(kind); \
    } while (0)
#define ZAVI_BARRIER_RELEASE(barrier, last) \
    do { \
        if (__builtin_expect(zavi_trace_on, 0)) zavi_trace_barrier_release(barrier, last); \
    } while (0)
#define ZAVI_MARK_POINT(kind, number, count) \
    do { \
        if (__builtin_expect(zavi_trace_on, 0)) zavi_trace_mark(kind, number, count); \
    } while (0)
#else
#define ZAVI_WAIT_ARRIVE(kind) ((void)0)
#define ZAVI_WAIT_RELEASE(kind) ((void)0)
#define ZAVI_BARRIER_RELEASE(barrier, last) ((void)0)
#define ZAVI_MARK_POINT(kind, number, count) ((void)0)
#endif

#endif
