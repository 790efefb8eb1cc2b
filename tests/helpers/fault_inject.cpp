// Test-only fault injection, loaded into the real lu with LD_PRELOAD:
//   LU_FAIL_MALLOC=k[,k...]  the k-th malloc made by the program's own code
//                      returns null (counted over all processes);
//   LU_FAIL_NEW=k[,k...]  the k-th operator new (of any form) that the
//                      program's own code calls once main has begun fails:
//                      std::bad_alloc, or null from a nothrow form (the
//                      static initialisation's are not counted: the host
//                      run-time makes none, the recorder of ZAVI_TRACE its own);
//   LU_FAIL_SPAWN=k    the k-th thread the program starts cannot start;
//   LU_FAIL_CLOCK=k    the k-th gettimeofday of the program fails (EINVAL);
//   LU_FAIL_CLOCK_IN=other  counts only readings taken off the main thread.
// Calls made inside the C and C++ libraries are not counted, so the count
// follows the program's allocation order and nothing else.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <link.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <new>

extern "C" void *__libc_malloc(size_t size);

namespace {

struct Span {
    uintptr_t begin, end;
};

Span program_spans[8];
int program_span_count;
long malloc_fail_at[4];  // 0: never
long new_fail_at[4];     // 0: never
long spawn_fail_at;
long clock_fail_at;    // 0: never
bool clock_off_main;
std::atomic<long> program_mallocs;
std::atomic<long> program_news;
std::atomic<bool> in_main;
std::atomic<long> program_readings;
std::atomic<long> program_spawns;

bool FromProgram(const void *return_address) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(return_address);
    for (int i = 0; i < program_span_count; ++i)
        if (program_spans[i].begin <= at && at < program_spans[i].end) return true;
    return false;
}

// The first object dl_iterate_phdr reports is the executable itself.
int RecordProgram(dl_phdr_info *info, size_t, void *) {
    for (int i = 0; i < info->dlpi_phnum && program_span_count < 8; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
        const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        program_spans[program_span_count++] = {begin, begin + ph.p_memsz};
    }
    return 1;
}

long Setting(const char *name) {
    const char *text = getenv(name);
    return text ? strtol(text, nullptr, 10) : 0;
}

// NAME=k[,k...]: up to four counts, the rest 0.
void ReadCounts(const char *name, long (&at)[4]) {
    const char *list = getenv(name);
    if (!list) return;
    char *end = nullptr;
    for (int i = 0; i < 4 && *list; ++i, list = *end ? end + 1 : end) at[i] = strtol(list, &end, 10);
}

// Whether this call is one of the counts: a call of the program's own code.
bool Counted(const long (&at)[4], std::atomic<long> &calls, const void *return_address) {
    if (at[0] <= 0 || !FromProgram(return_address)) return false;
    const long call = calls.fetch_add(1) + 1;
    for (long k : at)
        if (k == call) return true;
    return false;
}

bool NewFails(const void *return_address) {
    return in_main.load(std::memory_order_relaxed) && Counted(new_fail_at, program_news, return_address);
}

void *Allocate(size_t size) { return __libc_malloc(size ? size : 1); }

using Main = int (*)(int, char **, char **);
Main program_main;

int CountedMain(int argc, char **argv, char **envp) {
    in_main.store(true);
    return program_main(argc, argv, envp);
}

__attribute__((constructor)) void Arm() {
    dl_iterate_phdr(RecordProgram, nullptr);
    ReadCounts("LU_FAIL_MALLOC", malloc_fail_at);
    ReadCounts("LU_FAIL_NEW", new_fail_at);
    spawn_fail_at = Setting("LU_FAIL_SPAWN");
    clock_fail_at = Setting("LU_FAIL_CLOCK");
    const char *where = getenv("LU_FAIL_CLOCK_IN");
    clock_off_main = where && where[0] == 'o';
}

}  // namespace

extern "C" void *malloc(size_t size) {
    if (Counted(malloc_fail_at, program_mallocs, __builtin_return_address(0))) return nullptr;
    return __libc_malloc(size);
}

// Where main begins: the C library's start, which runs the static
// initialisation and then main, is handed main through a wrapper.
extern "C" int __libc_start_main(Main main, int argc, char **argv, void (*init)(), void (*fini)(),
                                 void (*rtld_fini)(), void *stack_end) {
    using Start = int (*)(Main, int, char **, void (*)(), void (*)(), void (*)(), void *);
    static const Start real = reinterpret_cast<Start>(dlsym(RTLD_NEXT, "__libc_start_main"));
    program_main = main;
    return real(CountedMain, argc, argv, init, fini, rtld_fini, stack_end);
}

// Every form of operator new but the aligned ones, which the program does not use.
void *operator new(size_t size) {
    void *p = NewFails(__builtin_return_address(0)) ? nullptr : Allocate(size);
    if (!p) throw std::bad_alloc();
    return p;
}

void *operator new[](size_t size) {
    void *p = NewFails(__builtin_return_address(0)) ? nullptr : Allocate(size);
    if (!p) throw std::bad_alloc();
    return p;
}

void *operator new(size_t size, const std::nothrow_t &) noexcept {
    return NewFails(__builtin_return_address(0)) ? nullptr : Allocate(size);
}

void *operator new[](size_t size, const std::nothrow_t &) noexcept {
    return NewFails(__builtin_return_address(0)) ? nullptr : Allocate(size);
}

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*entry)(void *), void *arg) {
    using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (spawn_fail_at > 0 && program_spawns.fetch_add(1) + 1 == spawn_fail_at) return EAGAIN;
    return real(thread, attr, entry, arg);
}

extern "C" int gettimeofday(struct timeval *tv, void *tz) {
    const bool counted = clock_fail_at > 0 && FromProgram(__builtin_return_address(0)) &&
                         (!clock_off_main || syscall(SYS_gettid) != getpid());
    if (counted && program_readings.fetch_add(1) + 1 == clock_fail_at) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(syscall(SYS_gettimeofday, tv, tz));
}
