// The simulator services on host threads: a process is a POSIX thread of
// this one address space, the atomic word operations are C++ atomics, and
// yielding gives the processor away. Linked in place of the native bodies,
// it lets the unchanged primitives and program run on this machine.
#include "zavi.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace {

// A modest stack: the processes only run small loops, and 1024 of them
// must fit into a 32-bit address space.
constexpr size_t kStackBytes = 256 * 1024;

struct Start {
    void (*entry)(void *);
    void *arg;
    int32_t id;
};

// The process table; every member is guarded by table_mutex.
std::mutex table_mutex;
std::condition_variable ended_cv;
std::vector<pthread_t> threads;  // index id - 1
std::vector<char> joined;        // index id - 1: waited for, its handle gone
std::vector<int32_t> resumes;    // index id: resumes not yet consumed by a suspend
std::deque<int32_t> ended;       // ended and not yet waited for
int32_t running = 0;             // started and not yet waited for

thread_local int32_t self_id = 0;  // main is process 0

// Placement, on request (ZAVI_HOST_PIN=1): while there are no more
// processes than allowed processors, process k runs on the k-th of them,
// so that no two processes share a core and none migrates; once there are
// more, every process may run anywhere in the allowed set again. It is off
// by default: on the machine it was measured on, pinned and floating runs
// were equally fast within the noise, the floating ones slightly ahead.
// Guarded by table_mutex, like the table.
cpu_set_t allowed;
std::vector<int> allowed_cpus;  // empty: no placement
bool placed = false;             // the processes so far are pinned

// Read when a run starts, that is when the first process besides main does.
void ReadPlacement() {
    allowed_cpus.clear();
    const char *setting = getenv("ZAVI_HOST_PIN");
    if (!setting || strcmp(setting, "1") != 0) return;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) allowed_cpus.push_back(cpu);
    if (allowed_cpus.size() < 2) allowed_cpus.clear();
}

cpu_set_t OneCpu(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return one;
}

// Called before a process starts; index is its place among the processes
// now running (main is 0). threads holds the processes started before it.
void Place(int32_t index, pthread_attr_t *attr) {
    if (index == 1) ReadPlacement();
    if (allowed_cpus.empty()) return;
    if (static_cast<size_t>(index) < allowed_cpus.size()) {
        if (index == 1) {
            const cpu_set_t first = OneCpu(allowed_cpus[0]);
            pthread_setaffinity_np(pthread_self(), sizeof first, &first);
            placed = true;
        }
        if (placed) {
            const cpu_set_t own = OneCpu(allowed_cpus[index]);
            pthread_attr_setaffinity_np(attr, sizeof own, &own);
        }
        return;
    }
    if (placed) {  // more processes than processors: all float again
        placed = false;
        pthread_setaffinity_np(pthread_self(), sizeof allowed, &allowed);
        for (size_t k = 0; k < threads.size(); ++k)
            if (!joined[k]) pthread_setaffinity_np(threads[k], sizeof allowed, &allowed);
    }
}

[[noreturn]] __attribute__((format(printf, 1, 2))) void Fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    exit(-1);
}

void Ended(int32_t id) {
    {
        std::lock_guard<std::mutex> guard(table_mutex);
        ended.push_back(id);
    }
    ended_cv.notify_all();
}

void *Trampoline(void *p) {
    const Start start = *static_cast<Start *>(p);
    delete static_cast<Start *>(p);
    self_id = start.id;
    start.entry(start.arg);
    Ended(start.id);
    return nullptr;
}

}  // namespace

extern "C" {

void zavi_init(void) {}
void zavi_pseudoreset(void) {}
void zavi_sysconf(void) {}

int32_t zavi_spawn(void (*entry)(void *), void *arg, int32_t) {
    std::lock_guard<std::mutex> guard(table_mutex);
    const int32_t id = static_cast<int32_t>(threads.size()) + 1;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t stack = kStackBytes;
    if (stack < static_cast<size_t>(PTHREAD_STACK_MIN)) stack = PTHREAD_STACK_MIN;
    pthread_attr_setstacksize(&attr, stack);
    Place(running + 1, &attr);
    pthread_t thread;
    const int err = pthread_create(&thread, &attr, Trampoline, new Start{entry, arg, id});
    pthread_attr_destroy(&attr);
    // Ending here, at once, keeps the processes already started from
    // waiting at a barrier for one that will never come.
    if (err != 0) Fail("zavi_spawn: could not start process %d: %s\n", id, strerror(err));
    threads.push_back(thread);
    joined.push_back(0);
    ++running;
    return id;
}

int32_t zavi_wait(void) {
    std::unique_lock<std::mutex> lock(table_mutex);
    if (running == 0) Fail("zavi_wait: no started process left to wait for\n");
    ended_cv.wait(lock, [] { return !ended.empty(); });
    const int32_t id = ended.front();
    ended.pop_front();
    --running;
    const pthread_t thread = threads[id - 1];
    joined[id - 1] = 1;
    if (running == 0 && placed) {  // the run is over: main may run anywhere again
        placed = false;
        pthread_setaffinity_np(pthread_self(), sizeof allowed, &allowed);
    }
    lock.unlock();
    // The join makes every store of the ended process visible here.
    pthread_join(thread, nullptr);
    return id;
}

void zavi_yield(int32_t) { sched_yield(); }

int32_t zavi_fetch_op(int32_t op, int32_t *addr, int32_t val) {
    std::atomic_ref<int32_t> word(*addr);
    switch (op) {
        case ZAVI_FETCH_INC: return word.fetch_add(1, std::memory_order_seq_cst);
        case ZAVI_FETCH_DEC: return word.fetch_sub(1, std::memory_order_seq_cst);
        case ZAVI_FETCH_STORE: return word.exchange(val, std::memory_order_seq_cst);
    }
    Fail("zavi_fetch_op: unknown operation code %d\n", op);
}

void zavi_unlock_op(int32_t *addr, int32_t val) {
    std::atomic_ref<int32_t>(*addr).store(val, std::memory_order_release);
}

int32_t zavi_get_num_cpus(void) {
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    return cpus < 1 ? 1 : cpus > INT32_MAX ? INT32_MAX : static_cast<int32_t>(cpus);
}

int32_t zavi_self(void) { return self_id; }

// A process suspends itself until some process resumes it; a resume that
// comes first is kept, so the pair cannot miss each other.
void zavi_suspend(int32_t id) {
    if (id != self_id) Fail("zavi_suspend: process %d can only suspend itself\n", id);
    std::unique_lock<std::mutex> lock(table_mutex);
    if (resumes.size() <= static_cast<size_t>(id)) resumes.resize(id + 1);
    ended_cv.wait(lock, [id] { return resumes[id] > 0; });
    --resumes[id];
}

void zavi_resume(int32_t id) {
    {
        std::lock_guard<std::mutex> guard(table_mutex);
        if (id < 0 || id > static_cast<int32_t>(threads.size()))
            Fail("zavi_resume: no process %d\n", id);
        if (resumes.size() <= static_cast<size_t>(id)) resumes.resize(id + 1);
        ++resumes[id];
    }
    ended_cv.notify_all();
}

// A started process ends as if its entry had returned; main ends the run.
void zavi_exit(int32_t status) {
    if (self_id == 0) {
        fflush(stdout);
        exit(status);
    }
    Ended(self_id);
    pthread_exit(nullptr);
}

}  // extern "C"
