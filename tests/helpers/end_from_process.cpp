// Test support: a run that a started process ends while main waits for it
// in zavi_wait and the other started processes spin at a barrier that
// never completes, on host processes.
//   end-from-process finish P   the last process started calls zavi_finish
//   end-from-process mark P     it makes numbered marks until the one that
//                               ZAVI_2 names ends the run
// Whatever ends the run must leave its message and status 0, never a hang
// or a signal from the processes that are still going.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zavi.h"

namespace {

zavi_barrier_t never;  // its count is one more than the processes that come
int32_t processes;
bool by_finish;
zavi_lock_t id_lock;
int32_t next_id;

void Process(void *) {
    zavi_lock(&id_lock);
    const int32_t id = ++next_id;
    zavi_unlock(&id_lock);
    if (id < processes - 1) {
        zavi_barrier(&never, processes);
        return;
    }
    if (by_finish) zavi_finish();
    for (;;) zavi_simulation_mark();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3 || (strcmp(argv[1], "finish") != 0 && strcmp(argv[1], "mark") != 0) || atoi(argv[2]) < 2) {
        fprintf(stderr, "usage: end-from-process finish|mark P (P >= 2)\n");
        return 2;
    }
    by_finish = strcmp(argv[1], "finish") == 0;
    processes = atoi(argv[2]);
    zavi_barrier_init(&never);
    zavi_lock_init(&id_lock);
    for (int32_t k = 1; k < processes; ++k) zavi_spawn(Process, nullptr, 0);
    zavi_wait();
    fprintf(stderr, "end-from-process: a process came back\n");
    return 1;
}
