// Test support, a guest for the simulator on the edges of what it carries
// out, one thing on request (sim_guest.cpp has the ordinary ones; its
// layout is what its cache tests count on, so these live apart):
//   overflow      a started process recurses about 400 KiB deep, each frame
//                 4 KiB of locals it stores to; main, once it has waited,
//                 says whether its heap block below that stack was changed
//   suspendwait   main waits; a started process suspends and resumes it,
//                 works a while and sets a word as it ends; main prints the
//                 word and the id its wait returned
//   sysexit       main prints a line and ends its own thread (Linux exit)
//   sysexitchild  the same with a started process that prints after it
//   killprobe     kill(getpid(), 0), and what it returned
//   fetchop AT    zavi_fetch_op (add one) on the word at AT: a hexadecimal
//                 address (0x...), or a byte offset into an aligned buffer
//   hugelength    write(1, ...) and getrandom of 0xffffffff bytes from a
//                 mapped page with nothing mapped after it, and what they
//                 returned
//   rlimits       the stack, open-file and address-space limits it sees,
//                 from getrlimit and from the call getrlimit itself (4076)
//   loop          a started process prints a line; main runs a loop that
//                 never ends, copied into a page of its own (outside the text)
//   deadlock      main and a started process each wait on a semaphore whose
//                 count is 0, with no one to raise it
//   sbrk N        N steps of sbrk(4096), each page written, then checked
//   many N        N started processes that return at once, all waited for
//   textstore     stores a word over the first instruction of a function of
//                 its text, then calls it (Linux faults at the store)
//   guardjump     jumps into main's stack's guard page (a bad jump, not a
//                 stack overflow)
//   unmapped AREA MIB  stores a word to every page of MIB MiB from the start
//                 of AREA (brk: the break's end; map: a fresh one-page
//                 mapping) without mapping them, then says it got through
//   textcalls     each Linux call that fills a buffer, with the buffer in
//                 the text, then getrlimit into and writev of the page a
//                 started process returns to: what each returned, and
//                 whether the text is as it was
//   protnone      write(1) of a PROT_NONE mapping, then of the same pages
//                 once mprotect made them readable, then getrandom into
//                 them read-only: what each returned
//   rewritten     a function copied into a page it maps, called, its words
//                 overwritten by prlimit64 (all ones: no instruction), and
//                 called again (Linux runs the new words, and faults)
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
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

void Nothing(void *) {}

// Deeper than a started process's stack: every frame stores to its
// lowest byte first, so a guard page below the stack is what it meets.
__attribute__((noinline)) int32_t Deep(int32_t depth) {
    volatile char frame[4096];
    for (int32_t at = 0; at < 4096; at += 64) frame[at] = static_cast<char>(depth);
    if (depth == 0) return frame[0];
    return Deep(depth - 1) + frame[64];  // after the call: no tail call
}
void Recurse(void *) { sink = Deep(100); }

int32_t ended_word = 0;
void SuspendWaiter(void *) {
    zavi_suspend(0);  // main is in zavi_wait, and stays there
    zavi_resume(0);
    Work(20000);  // a few quanta: main has a chance to run if its wait was lost
    ended_word = 1;
}

void AfterMain(void *) {
    Work(20000);
    printf("started process: after main\n");
    fflush(stdout);
}

void Says(void *) {
    printf("started process: runs\n");
    fflush(stdout);
}

zavi_sema_t never;
void TakesNever(void *) { zavi_psema(&never); }

__attribute__((noinline)) int32_t Rewritten() { return 1; }

const char *ErrnoName(int e) { return e == EFAULT ? "EFAULT" : e == 0 ? "none" : "other"; }

}  // namespace

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "";
    if (!strcmp(mode, "overflow")) {
        const size_t bytes = 1 << 20;  // mapped by malloc on its own, just below the stack that comes next
        unsigned char *canary = static_cast<unsigned char *>(malloc(bytes));
        memset(canary, 0xa5, bytes);
        zavi_spawn(Recurse, nullptr, 0);
        zavi_wait();
        size_t changed = 0;
        for (size_t k = 0; k < bytes; ++k) changed += canary[k] != 0xa5;
        printf("main's heap canary: %zu bytes changed\n", changed);
        return 0;
    } else if (!strcmp(mode, "suspendwait")) {
        zavi_spawn(SuspendWaiter, nullptr, 0);
        const int32_t id = zavi_wait();
        printf("waited for %d, word %d\n", id, ended_word);
        return 0;
    } else if (!strcmp(mode, "sysexit") || !strcmp(mode, "sysexitchild")) {
        if (!strcmp(mode, "sysexitchild")) zavi_spawn(AfterMain, nullptr, 0);
        printf("main ends its thread\n");
        fflush(stdout);
        syscall(SYS_exit, 0);
        printf("main: after its exit\n");
        return 5;
    } else if (!strcmp(mode, "killprobe")) {
        const int result = kill(getpid(), 0);
        printf("kill(getpid(), 0): %d\n", result);
        return 0;
    } else if (!strcmp(mode, "fetchop") && argc == 3) {
        static int32_t words[4];
        const uintptr_t at = !strncmp(argv[2], "0x", 2)
                                 ? static_cast<uintptr_t>(strtoul(argv[2], nullptr, 16))
                                 : reinterpret_cast<uintptr_t>(words) + strtoul(argv[2], nullptr, 10);
        printf("zavi_fetch_op at 0x%08lx\n", static_cast<unsigned long>(at));
        fflush(stdout);
        const int32_t old = zavi_fetch_op(ZAVI_FETCH_INC, reinterpret_cast<int32_t *>(at), 0);
        printf("returned %d\n", old);
        return 0;
    } else if (!strcmp(mode, "hugelength")) {
        char *page =
            static_cast<char *>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (page == MAP_FAILED || munmap(page + 4096, 4096) != 0) return 6;
        memset(page, 'x', 4096);
        const volatile size_t huge = 0xffffffffu;  // unknown to the compiler, which would refuse it
        errno = 0;
        const ssize_t written = write(1, page, huge);
        const int write_errno = errno;
        errno = 0;
        const ssize_t drawn = getrandom(page, huge, 0);
        const int random_errno = errno;
        printf("\nwrite: %ld %s\ngetrandom: %ld %s\n", static_cast<long>(written), ErrnoName(write_errno),
               static_cast<long>(drawn), ErrnoName(random_errno));
        return 0;
    } else if (!strcmp(mode, "rlimits")) {
        const struct {
            const char *name;
            int resource;
        } limits[] = {{"stack", RLIMIT_STACK}, {"nofile", RLIMIT_NOFILE}, {"as", RLIMIT_AS}};
        for (const auto &limit : limits) {
            struct rlimit by_libc = {}, by_call = {};
            const int a = getrlimit(static_cast<__rlimit_resource>(limit.resource), &by_libc);
            const long b = syscall(SYS_getrlimit, limit.resource, &by_call);
            printf("%s: getrlimit %d 0x%lx 0x%lx, call %ld 0x%lx 0x%lx\n", limit.name, a,
                   static_cast<unsigned long>(by_libc.rlim_cur), static_cast<unsigned long>(by_libc.rlim_max), b,
                   static_cast<unsigned long>(by_call.rlim_cur), static_cast<unsigned long>(by_call.rlim_max));
        }
        return 0;
    } else if (!strcmp(mode, "loop")) {
        zavi_spawn(Says, nullptr, 0);
        uint32_t *code = static_cast<uint32_t *>(
            mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (code == MAP_FAILED) return 6;
        code[0] = 0x1000ffffu;  // b . (a branch to itself)
        code[1] = 0;            // nop, its delay slot
        __builtin___clear_cache(reinterpret_cast<char *>(code), reinterpret_cast<char *>(code + 2));
        void (*forever)(void) = reinterpret_cast<void (*)(void)>(code);
        forever();
        printf("main: the loop ended\n");
        return 5;
    } else if (!strcmp(mode, "deadlock")) {
        zavi_sema_init(&never, 0);
        zavi_spawn(TakesNever, nullptr, 0);
        zavi_psema(&never);
        printf("main: through the semaphore\n");
        return 5;
    } else if (!strcmp(mode, "sbrk") && argc == 3) {
        const int32_t steps = atoi(argv[2]);
        int32_t *first = nullptr, bad = 0;
        for (int32_t k = 0; k < steps; ++k) {
            int32_t *page = static_cast<int32_t *>(sbrk(4096));
            if (page == reinterpret_cast<int32_t *>(-1)) {
                printf("sbrk: step %d refused\n", k);
                return 6;
            }
            if (!first) first = page;
            page[0] = k;
            page[1023] = ~k;
        }
        for (int32_t k = 0; k < steps; ++k) bad += first[1024 * k] != k || first[1024 * k + 1023] != ~k;
        printf("sbrk: %d pages, %d wrong\n", steps, bad);
        return 0;
    } else if (!strcmp(mode, "many") && argc == 3) {
        const int32_t count = atoi(argv[2]);
        for (int32_t k = 0; k < count; ++k) zavi_spawn(Nothing, nullptr, 0);
        char *seen = static_cast<char *>(calloc(static_cast<size_t>(count) + 1, 1));
        int32_t distinct = 0;
        for (int32_t k = 0; k < count; ++k) {
            const int32_t id = zavi_wait();
            if (id >= 1 && id <= count && !seen[id]) {
                seen[id] = 1;
                ++distinct;
            }
        }
        printf("waited for %d processes, %d distinct ids from 1 to %d\n", count, distinct, count);
        return 0;
    } else if (!strcmp(mode, "textstore")) {
        volatile uint32_t *code = reinterpret_cast<volatile uint32_t *>(reinterpret_cast<uintptr_t>(&Rewritten));
        code[0] = 0x03e00008u;  // jr ra: what Rewritten would return is v0 as it stands
        printf("textstore: stored, then %d\n", Rewritten());
        return 5;
    } else if (!strcmp(mode, "guardjump")) {
        // Main's stack's guard page lies just below its 8 MiB stack, which ends at 0x7f800000.
        void (*into)(void) = reinterpret_cast<void (*)(void)>(0x7f800000u - (8u << 20) - 4096u + 16u);
        into();
        return 5;
    } else if (!strcmp(mode, "textcalls")) {
        char *text = reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(&Rewritten));
        char *trap = reinterpret_cast<char *>(0x7ffff000u);  // where a started process's entry returns
        char before[64];
        memcpy(before, text, sizeof before);
        const struct iovec vector = {trap, 16};
        const struct {
            const char *name;
            long number, a0, a1, a2, a3, a4;
        } calls[] = {
            {"getrandom", SYS_getrandom, reinterpret_cast<long>(text), 16, 0, 0, 0},
            {"gettimeofday", SYS_gettimeofday, reinterpret_cast<long>(text), 0, 0, 0, 0},
            {"clock_gettime", SYS_clock_gettime, 0, reinterpret_cast<long>(text), 0, 0, 0},
            {"clock_gettime64", 4403, 0, reinterpret_cast<long>(text), 0, 0, 0},
            {"getrlimit", SYS_getrlimit, RLIMIT_STACK, reinterpret_cast<long>(text), 0, 0, 0},
            {"prlimit64", SYS_prlimit64, 0, RLIMIT_STACK, 0, reinterpret_cast<long>(text), 0},
            {"statx", SYS_statx, 1, reinterpret_cast<long>(""), 0x1000, 0x7ff, reinterpret_cast<long>(text)},
            {"sched_getaffinity", SYS_sched_getaffinity, 0, 128, reinterpret_cast<long>(text), 0, 0},
            {"getrlimit into the return page", SYS_getrlimit, RLIMIT_STACK, reinterpret_cast<long>(trap), 0, 0, 0},
            {"writev of the return page", SYS_writev, 1, reinterpret_cast<long>(&vector), 1, 0, 0},
        };
        for (const auto &c : calls) {
            errno = 0;
            const long result = syscall(c.number, c.a0, c.a1, c.a2, c.a3, c.a4);
            printf("%s: %ld %s\n", c.name, result, ErrnoName(errno));
        }
        printf("text %s\n", memcmp(before, text, sizeof before) ? "changed" : "as it was");
        return 0;
    } else if (!strcmp(mode, "protnone")) {
        char *pages = static_cast<char *>(mmap(nullptr, 8192, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (pages == MAP_FAILED) return 6;
        errno = 0;
        long result = syscall(SYS_write, 1, pages, 16);
        printf("\nwrite of PROT_NONE: %ld %s\n", result, ErrnoName(errno));
        if (mprotect(pages, 8192, PROT_READ) != 0) return 7;
        errno = 0;
        result = syscall(SYS_write, 1, pages + 4096, 4);
        printf("\nwrite of PROT_READ: %ld %s\n", result, ErrnoName(errno));
        errno = 0;
        result = syscall(SYS_getrandom, pages, 16, 0);
        printf("getrandom into PROT_READ: %ld %s\n", result, ErrnoName(errno));
        return 0;
    } else if (!strcmp(mode, "rewritten")) {
        uint32_t *code = static_cast<uint32_t *>(
            mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (code == MAP_FAILED) return 6;
        code[0] = 0x24020001u;  // li v0, 1
        code[1] = 0x03e00008u;  // jr ra
        code[2] = 0;            // nop
        __builtin___clear_cache(reinterpret_cast<char *>(code), reinterpret_cast<char *>(code + 3));
        int (*one)(void) = reinterpret_cast<int (*)(void)>(code);
        printf("rewritten: first %d\n", one());
        fflush(stdout);
        const long result = syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, code);  // 16 bytes of ones
        printf("rewritten: prlimit64 %ld, words 0x%08x 0x%08x\n", result, code[0], code[1]);
        fflush(stdout);
        printf("rewritten: then %d\n", one());
        return 5;
    } else if (!strcmp(mode, "unmapped") && argc == 4) {
        volatile char *at = !strcmp(argv[2], "brk")
                                ? static_cast<volatile char *>(sbrk(0))
                                : static_cast<volatile char *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                                                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        const int32_t pages = atoi(argv[3]) * 256;
        for (int32_t k = 0; k < pages; ++k) at[4096 * k] = 1;
        printf("unmapped: %d pages stored to\n", pages);
        return 0;
    }
    return 3;
}
