// The clock reading that every timing of the run uses, the elapsed-time
// rule, and the program's error line.
#ifndef CLOCK_H
#define CLOCK_H

#include <stdint.h>

// Microseconds within a 2048-second window of the time of day.
typedef uint32_t ClockTicks;

ClockTicks ClockFromTime(int64_t seconds, int64_t microseconds);
ClockTicks read_clock(void);  // or ends the process with the clock's failure line
double elapsed_ticks(ClockTicks earlier, ClockTicks later);
void printerr(const char *message);  // "ERROR: message"; the caller exits

#endif
