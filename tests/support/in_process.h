// Runs the program's factorization inside the test process, on host
// threads, through the run sequence that main uses (run.h),
// without the banner and the report.
#ifndef IN_PROCESS_H
#define IN_PROCESS_H

#include <stdint.h>

#include <string>
#include <vector>

struct InProcessRun {
    std::vector<double> factors;
    std::vector<double> completion, t_in_fac, t_in_solve, t_in_mod, t_in_bar;  // as stored
    uint32_t init_finish_time, finish_time;
    int32_t next_id;
    std::string verdict;  // CheckResult's line
};

// The record's arrays and time stamps start as NaN and 0xffffffff, so
// that what the run did not store shows.
InProcessRun FactorInProcess(int32_t order, int32_t procs, int32_t block, int stats);

#endif
