// The program: one complete run from the command line to the exit status.
#include <stdio.h>
#include <stdlib.h>

#include "lu.h"

int main(int argc, char **argv) {
    // Set-up: main is alone until the first spawn.
    const ClockTicks start = read_clock();
    switch (ParseOptions(argc, argv)) {
        case kOptionsHelp: exit(0);
        case kOptionsRefused: exit(-1);
        case kOptionsRun: break;
    }
    zavi_init();
    PrintBanner();

    // Launch: the shared state, the other processes (waiting at their
    // first barrier until main arrives) and the test problem.
    StartRun();
    if (doprint) {
        printf("Matrix before decomposition:\n");
        PrintA();
    }

    // Run and join: main is one of the P processes, then waits for the rest.
    FinishRun();

    // Report.
    if (doprint) {
        printf("\nMatrix after decomposition:\n");
        PrintA();
    }
    PrintStatistics();
    Global->start_time = start;
    PrintTiming();
    if (test_result) {
        printf("                             TESTING RESULTS\n");
        CheckResult(n, a, rhs);
    }
    fflush(stdout);
    fflush(stderr);
    exit(0);
}
