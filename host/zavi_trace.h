// The host run-time's timeline recorder, as the host's services see it; the
// primitives reach it through the wait points of runtime/zavi_wait_points.h,
// whose entry points it implements. With ZAVI_TRACE=FILE in the environment
// every process records its waits, spawns, joins and marks into a buffer
// of its own, and the run writes them all as one file of the Trace Event
// Format when it ends (runtime/zavi_timeline.h writes it); without it every
// point is one branch on zavi_trace_on, which is set once, before main, and
// never changes.
#ifndef ZAVI_TRACE_H
#define ZAVI_TRACE_H

#include <stdint.h>

#include "zavi_wait_points.h"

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
