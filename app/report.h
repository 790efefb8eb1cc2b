// The statistics and timing blocks that main prints after the run.
#ifndef REPORT_H
#define REPORT_H

#include "clock.h"

void PrintStatistics(void);
// Stores main's first reading into the record as its start time, then
// prints the timing block.
void PrintTiming(ClockTicks start);

#endif
