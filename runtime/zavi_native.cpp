// Native bodies of the simulator services.
//
// Inside the simulator these bodies never run: the simulator carries the
// services out itself. Run natively, init, pseudoreset and sysconf do
// nothing and every other service says so and ends the process.
#include "zavi.h"
#include "zavi_entry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One unformatted write (stderr is unbuffered), then status -1.
[[noreturn]] void NoSimulator(const char *message) {
    fwrite(message, 1, strlen(message), stderr);
    exit(-1);
}

}  // namespace

extern "C" {

ZAVI_ENTRY void zavi_init(void) {}
ZAVI_ENTRY void zavi_pseudoreset(void) {}
ZAVI_ENTRY void zavi_sysconf(void) {}

ZAVI_ENTRY int32_t zavi_spawn(void (*)(void *), void *, int32_t) {
    NoSimulator("zavi_spawn shouldn't be called without a simulator. This is a simulator only code\n");
}

ZAVI_ENTRY int32_t zavi_wait(void) {
    NoSimulator("zavi_wait shouldn't be called without a simulator\n");
}

ZAVI_ENTRY void zavi_yield(int32_t) {
    NoSimulator("zavi_yield shouldn't be called without a simulator\n");
}

ZAVI_ENTRY int32_t zavi_fetch_op(int32_t, int32_t *, int32_t) {
    NoSimulator("zavi_fetch_op shouldn't be called without a simulator\n");
}

ZAVI_ENTRY void zavi_unlock_op(int32_t *, int32_t) {
    NoSimulator("zavi_unlock_op shouldn't be called without a simulator\n");
}

ZAVI_ENTRY int32_t zavi_get_num_cpus(void) {
    NoSimulator("zavi_get_num_cpus shouldn't be called without a simulator. This is a simulator only code\n");
}

ZAVI_ENTRY int32_t zavi_self(void) {
    NoSimulator("zavi_self shouldn't be called without a simulator. This is a simulator only code\n");
}

ZAVI_ENTRY void zavi_suspend(int32_t) {
    NoSimulator("zavi_suspend shouldn't be called without a simulator\n");
}

ZAVI_ENTRY void zavi_resume(int32_t) {
    NoSimulator("zavi_resume shouldn't be called without a simulator\n");
}

ZAVI_ENTRY void zavi_exit(int32_t) {
    NoSimulator("zavi_exit shouldn't be called without a simulator\n");
}

}  // extern "C"
