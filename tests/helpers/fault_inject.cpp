// Test-only fault injection, loaded into the real lu with LD_PRELOAD:
//   LU_FAIL_MALLOC=k[,k...]  the k-th malloc made by the program's own code
//                      returns null (counted over all processes);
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

extern "C" void *__libc_malloc(size_t size);

namespace {

struct Span {
    uintptr_t begin, end;
};

Span program_spans[8];
int program_span_count;
long malloc_fail_at[4];  // 0: never
long spawn_fail_at;
long clock_fail_at;    // 0: never
bool clock_off_main;
std::atomic<long> program_mallocs;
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

__attribute__((constructor)) void Arm() {
    dl_iterate_phdr(RecordProgram, nullptr);
    if (const char *list = getenv("LU_FAIL_MALLOC")) {
        char *end = nullptr;
        for (int i = 0; i < 4 && *list; ++i, list = *end ? end + 1 : end) malloc_fail_at[i] = strtol(list, &end, 10);
    }
    spawn_fail_at = Setting("LU_FAIL_SPAWN");
    clock_fail_at = Setting("LU_FAIL_CLOCK");
    const char *where = getenv("LU_FAIL_CLOCK_IN");
    clock_off_main = where && where[0] == 'o';
}

}  // namespace

extern "C" void *malloc(size_t size) {
    if (malloc_fail_at[0] > 0 && FromProgram(__builtin_return_address(0))) {
        const long call = program_mallocs.fetch_add(1) + 1;
        for (long at : malloc_fail_at)
            if (at == call) return nullptr;
    }
    return __libc_malloc(size);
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
