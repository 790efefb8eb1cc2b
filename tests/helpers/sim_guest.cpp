// Test support, a guest for the simulator that does one thing on request:
//   fault    stores to an unmapped address
//   wait     waits for a process that was never started
//   syscall  makes a Linux call that the simulator does not carry out,
//            twice, and prints what it returned
//   marks    five numbered marks, a stretch of work after each
//   finish   ends the simulation with zavi_finish from a started process
//   exit     a started process ends with zavi_exit, main waits for it
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "zavi.h"

namespace {

double sink = 0.0;

// n steps of floating-point work: 4n instructions or so.
void Work(int32_t steps) {
    double x = 1.0;
    for (int32_t k = 0; k < steps; ++k) {
        x = x * 0.5 + 1.0;
        asm volatile("" : "+f"(x));  // each step made, in a register
    }
    sink = x;
}

void Finish(void *) { zavi_finish(); }
void Exit(void *) {
    printf("started process: exits\n");
    fflush(stdout);
    zavi_exit(0);
    printf("started process: after zavi_exit\n");
}

}  // namespace

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "";
    if (!strcmp(mode, "fault")) {
        *reinterpret_cast<volatile int32_t *>(static_cast<uintptr_t>(0x1000)) = 1;
    } else if (!strcmp(mode, "wait")) {
        zavi_wait();
    } else if (!strcmp(mode, "syscall")) {
        for (int k = 0; k < 2; ++k) {
            const long result = syscall(4999);
            printf("call 4999: %ld, errno %s\n", result, errno == ENOSYS ? "ENOSYS" : "other");
        }
        return 0;
    } else if (!strcmp(mode, "marks")) {
        for (int k = 0; k < 5; ++k) {
            zavi_simulation_mark();
            Work(1000 * (k + 1));
        }
        printf("after the marks\n");
        return 0;
    } else if (!strcmp(mode, "finish")) {
        zavi_spawn(Finish, nullptr, 0);
        zavi_wait();
        printf("after the wait\n");
        return 4;
    } else if (!strcmp(mode, "exit")) {
        zavi_spawn(Exit, nullptr, 0);
        printf("waited for %d\n", zavi_wait());
        return 0;
    }
    return 3;
}
