// The host run-time's timeline recorder, as the host's services and its
// build of the primitives see it. With ZAVI_TRACE=FILE in the environment
// every process records its waits, spawns, joins and marks into a buffer
// of its own, and the run writes them all as one file of the Trace Event
// Format when it ends; without it every point below is one branch on
// zavi_trace_on, which is set once, before main, and never changes.
#ifndef ZAVI_TRACE_H
#define ZAVI_TRACE_H

#include <stdint.h>

#include "zavi_wait_points.h"

// True when this run records a trace: read from the environment once,
// before main starts.
extern bool zavi_trace_on;

// The calling process arrives at a wait of the kind given, or leaves the
// wait it arrived at last. Waits nest (a flag's wait takes its lock).
void zavi_trace_arrive(int32_t kind);
void zavi_trace_release(int32_t kind);

// A mark (ZAVI_TRACE_MARK, _MARK_ID, _FINISH) with its number; count is
// the marks of that identifier made before, for ZAVI_TRACE_MARK_ID.
void zavi_trace_mark(int32_t kind, int32_t number, int32_t count);

// The services: a process's buffer, made by zavi_spawn for the process it
// starts (nullptr when the run records nothing) and taken up by that
// process when it starts running; its end; the spawn and the wait as seen
// by their caller.
struct ZaviTrack;
ZaviTrack *zavi_trace_new_process(int32_t id);
void zavi_trace_process_starts(ZaviTrack *track);
void zavi_trace_process_ends(void);
void zavi_trace_spawned(int32_t id, int32_t running);
void zavi_trace_waited(int32_t id, int32_t running);

#endif
