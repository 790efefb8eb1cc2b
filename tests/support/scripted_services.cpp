// Scripted simulator services: each operation is carried out at once on
// the word, counted, and may be preceded by a test's hook.
#include "scripted_services.h"

#include <cstdio>
#include <cstdlib>

#include "zavi.h"

int32_t script_fetch_calls = 0;
int32_t script_yield_calls = 0;
int32_t script_unlock_calls = 0;
void (*script_on_yield)(int32_t) = nullptr;
void (*script_before_fetch)(int32_t, int32_t *) = nullptr;

void ScriptReset(void) {
    script_fetch_calls = script_yield_calls = script_unlock_calls = 0;
    script_on_yield = nullptr;
    script_before_fetch = nullptr;
}

extern "C" {

void zavi_init(void) {}
void zavi_pseudoreset(void) {}
void zavi_sysconf(void) {}

int32_t zavi_fetch_op(int32_t op, int32_t *addr, int32_t val) {
    ++script_fetch_calls;
    if (script_before_fetch) script_before_fetch(op, addr);
    const int32_t old = *addr;
    if (op == ZAVI_FETCH_INC) *addr = old + 1;
    else if (op == ZAVI_FETCH_DEC) *addr = old - 1;
    else if (op == ZAVI_FETCH_STORE) *addr = val;
    else abort();
    return old;
}

void zavi_unlock_op(int32_t *addr, int32_t val) {
    ++script_unlock_calls;
    *addr = val;
}

void zavi_yield(int32_t) {
    ++script_yield_calls;
    // A wait that no script ends would spin forever: fail loudly instead.
    if (script_yield_calls > 100000) {
        fputs("scripted services: endless wait\n", stderr);
        abort();
    }
    if (script_on_yield) script_on_yield(script_yield_calls);
}

int32_t zavi_spawn(void (*)(void *), void *, int32_t) { abort(); }
int32_t zavi_wait(void) { abort(); }
int32_t zavi_get_num_cpus(void) { return 1; }
int32_t zavi_self(void) { return 0; }
void zavi_suspend(int32_t) { abort(); }
void zavi_resume(int32_t) { abort(); }
void zavi_exit(int32_t status) { exit(status); }

}  // extern "C"
