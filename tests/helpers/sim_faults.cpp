// Test support, a guest for the simulator that goes wrong on request:
//   fault    stores to an unmapped address
//   wait     waits for a process that was never started
//   syscall  makes a Linux call that the simulator does not carry out,
//            twice, and prints what it returned
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "zavi.h"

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
    }
    return 3;
}
