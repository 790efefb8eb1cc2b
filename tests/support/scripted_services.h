// Single-threaded stand-ins for the simulator services, so that tests can
// count service calls and script what other processes would have done.
#ifndef SCRIPTED_SERVICES_H
#define SCRIPTED_SERVICES_H

#include <stdint.h>

extern int32_t script_fetch_calls;
extern int32_t script_yield_calls;
extern int32_t script_unlock_calls;
// Called at each zavi_yield with the number of yields so far (from 1):
// plays the part of the other processes.
extern void (*script_on_yield)(int32_t yields);
// Called before each zavi_fetch_op is carried out, with its code and word.
extern void (*script_before_fetch)(int32_t op, int32_t *addr);

void ScriptReset(void);

#endif
