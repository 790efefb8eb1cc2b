// Test support, a guest for the simulator that does one thing on request:
//   fault    stores to an unmapped address
//   null     calls a function through a null pointer
//   wait     waits for a process that was never started
//   syscall  makes a Linux call that the simulator does not carry out,
//            twice, and prints what it returned
//   marks    five numbered marks, a stretch of work after each
//   ids N    N marks with identifiers, from -N/2 upwards
//   finish   prints a line, then ends the simulation with zavi_finish from
//            a started process
//   mainexit prints a line, then main ends the program with zavi_exit(3)
//   exit     a started process ends with zavi_exit, main waits for it
//   late     two started processes end before main waits for them
// and, for the cache model, each between two numbered marks (run them with
// ZAVI_1=0 ZAVI_2=1, so that the figures cover the marked stretch alone):
//   walk BYTES LINE REPEATS   one load per line of a buffer, REPEATS times
//   touch STRIDE I...         a double load at buffer + I * STRIDE, for each I
//   pingpong K                two processes store to one word in turn, K times each
// The modes on the simulator's edges (stacks, suspended waits, the end of
// main's thread, calls with bad arguments, code outside the text,
// deadlocks) are sim_edges.cpp's: this image's layout stays what the cache
// tests count on.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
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

}  // namespace

// Of external linkage, so that the compiler cannot fold their loads into
// the zeros it would otherwise know they hold.
alignas(1 << 16) double buffer[(2 << 20) / sizeof(double)];  // 2 MiB, its first line on a 64 KiB boundary
alignas(64) double word_line[8];  // the word of pingpong, alone on its 64-byte line
double total = 0.0;

namespace {

__attribute__((noinline)) void Walk(int32_t bytes, int32_t line, int32_t repeats) {
    const char *base = reinterpret_cast<const char *>(buffer);
    zavi_simulation_mark();
    double sum = 0.0;
    for (int32_t r = 0; r < repeats; ++r)
        for (int32_t at = 0; at < bytes; at += line) sum = sum + *reinterpret_cast<const double *>(base + at);
    zavi_simulation_mark();
    total = sum;
}

__attribute__((noinline)) void Touch(int32_t stride, int count, char **indices) {
    const char *base = reinterpret_cast<const char *>(buffer);
    int32_t at[64];
    for (int k = 0; k < count && k < 64; ++k) at[k] = atoi(indices[k]) * stride;
    zavi_simulation_mark();
    double sum = 0.0;
    for (int k = 0; k < count && k < 64; ++k) sum = sum + *reinterpret_cast<const double *>(base + at[k]);
    zavi_simulation_mark();
    total = sum;
}

// The word is the only shared line either process stores to inside the
// stretch; the turns are suspend and resume, services that touch no memory.
int32_t rounds_each = 0;
void PongSide(void *) {
    zavi_resume(0);  // started
    for (int32_t r = 0; r < rounds_each; ++r) {
        zavi_suspend(1);
        word_line[0] = word_line[0] + 1.0;
        zavi_resume(0);
    }
}

void Finish(void *) { zavi_finish(); }
void Nothing(void *) {}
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
    } else if (!strcmp(mode, "null")) {
        void (*volatile nowhere)(void) = nullptr;
        nowhere();
    } else if (!strcmp(mode, "wait")) {
        zavi_wait();
    } else if (!strcmp(mode, "syscall")) {
        for (int k = 0; k < 2; ++k) {
            const long result = syscall(4999);
            printf("call 4999: %ld, errno %s\n", result, errno == ENOSYS ? "ENOSYS" : "other");
        }
        return 0;
    } else if (!strcmp(mode, "walk") && argc == 5) {
        Walk(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
        return 0;
    } else if (!strcmp(mode, "touch") && argc >= 3) {
        Touch(atoi(argv[2]), argc - 3, argv + 3);
        return 0;
    } else if (!strcmp(mode, "pingpong") && argc == 3) {
        rounds_each = atoi(argv[2]);
        zavi_spawn(PongSide, nullptr, 0);
        zavi_suspend(0);  // until the other side has started
        zavi_simulation_mark();
        for (int32_t r = 0; r < rounds_each; ++r) {
            word_line[0] = word_line[0] + 1.0;
            zavi_resume(1);
            zavi_suspend(0);
        }
        zavi_simulation_mark();
        return 0;
    } else if (!strcmp(mode, "marks")) {
        for (int k = 0; k < 5; ++k) {
            zavi_simulation_mark();
            Work(1000 * (k + 1));
        }
        printf("after the marks\n");
        return 0;
    } else if (!strcmp(mode, "ids") && argc == 3) {
        const int32_t n = atoi(argv[2]);
        for (int32_t k = 0; k < n; ++k) zavi_simulation_mark_id(k - n / 2);
        return 0;
    } else if (!strcmp(mode, "finish")) {
        printf("before the end\n");  // held by the C library: stdout is no terminal
        zavi_spawn(Finish, nullptr, 0);
        zavi_wait();
        printf("after the wait\n");
        return 4;
    } else if (!strcmp(mode, "mainexit")) {
        printf("main exits\n");
        zavi_exit(3);
        printf("after zavi_exit\n");
        return 0;
    } else if (!strcmp(mode, "late")) {
        zavi_spawn(Nothing, nullptr, 0);
        zavi_spawn(Nothing, nullptr, 0);
        for (int k = 0; k < 3; ++k) zavi_yield(-1);  // they run, being behind, and end
        const int32_t first = zavi_wait(), second = zavi_wait();
        printf("waited for %d and %d\n", first, second);
        return 0;
    } else if (!strcmp(mode, "exit")) {
        zavi_spawn(Exit, nullptr, 0);
        printf("waited for %d\n", zavi_wait());
        return 0;
    }
    return 3;
}
