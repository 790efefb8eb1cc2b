// The run sequence: set-up, launch, and main's share with the join.
#include <stdint.h>

#include "params.h"
#include "run.h"
#include "schedule.h"
#include "state.h"
#include "worker.h"
#include "zavi.h"

void SetUpRun(void) {
    SetGrid();
    AllocateShared();
    InitRecord();
}

void LaunchProcesses(void) {
    for (int32_t i = 1; i < P; ++i) zavi_spawn(SlaveStart, nullptr, 0);
}

void FactorAndJoin(void) {
    SlaveStart(nullptr);
    // After the last wait every other process has ended and all it stored
    // into the record and the matrix is visible here.
    for (int32_t i = 1; i < P; ++i) zavi_wait();
}
