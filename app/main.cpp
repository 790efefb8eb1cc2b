// The program: one complete run from the command line to the exit status.
#include <stdio.h>
#include <stdlib.h>

#include "clock.h"
#include "params.h"
#include "problem.h"
#include "report.h"
#include "run.h"
#include "state.h"
#include "zavi.h"

int main(int argc, char **argv) {
    // Start-up: main is alone until the first spawn.
    const ClockTicks start = read_clock();
    switch (ParseOptions(argc, argv)) {
        case kOptionsHelp: exit(0);
        case kOptionsRefused: exit(-1);
        case kOptionsRun: break;
    }
    zavi_init();
    PrintBanner();
    SetUpRun();

    // Launch: the others wait at their first barrier while main builds the
    // test problem.
    LaunchProcesses();
    InitA(rhs);
    if (doprint) {
        printf("Matrix before decomposition:\n");
        PrintA();
    }

    // Run and join: main is one of the P processes, then waits for the rest.
    FactorAndJoin();

    // Report, main alone again.
    if (doprint) {
        printf("\nMatrix after decomposition:\n");
        PrintA();
    }
    PrintStatistics();
    PrintTiming(start);
    if (test_result) {
        printf("                             TESTING RESULTS\n");
        CheckResult(n, a, rhs);
    }
    fflush(stdout);
    fflush(stderr);
    exit(0);
}
