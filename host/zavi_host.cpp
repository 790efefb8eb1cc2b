// The simulator services on host threads: a process is a POSIX thread of
// this one address space, the atomic word operations are C++ atomics, and
// yielding gives the processor away. Linked in place of the native bodies,
// it lets the unchanged primitives and program run on this machine.
// Each service reports to the timeline recorder (zavi_trace.h), which
// records only when ZAVI_TRACE is set.
#include "zavi.h"
#include "zavi_entry.h"
#include "zavi_trace.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

// A modest stack: the processes only run small loops, and 1024 of them
// must fit into a 32-bit address space.
constexpr size_t kStackBytes = 256 * 1024;

struct Start {
    void (*entry)(void *);
    void *arg;
    int32_t id;
    ZaviTrack *track;  // its timeline, or nullptr
};

// A started process, id - 1 in the table.
struct Process {
    pthread_t thread;
    bool joined = false;     // waited for, its handle gone
    int32_t resumes = 0;     // resumes not yet consumed by a suspend
    int32_t next_ended = 0;  // the process that ended after it, while both wait to be waited for
};

// The process table and the placement; every member is guarded by mutex.
// Only zavi_spawn allocates (the start record, and room for the record
// before the thread starts): a process that ends, waits or is resumed
// needs no memory, so a failed allocation is one clear end, in zavi_spawn.
//
// Placement, on request (ZAVI_HOST_PIN=1): while there are no more
// processes than allowed processors, process k runs on the k-th of them,
// so that no two processes share a core and none migrates; once there are
// more, every process may run anywhere in the allowed set again. It is off
// by default: on the machine it was measured on, pinned and floating runs
// were equally fast within the noise, the floating ones slightly ahead.
struct ProcessTable {
    std::mutex mutex;
    std::condition_variable changed;  // a process ended, or a resume came
    std::vector<Process> processes;   // index id - 1
    int32_t main_resumes = 0;         // main's (process 0's) resumes
    int32_t first_ended = 0;          // ended and not yet waited for: a list in the order they ended
    int32_t last_ended = 0;
    int32_t running = 0;              // started and not yet waited for
    cpu_set_t allowed;
    int allowed_cpus[CPU_SETSIZE];
    int allowed_count = 0;            // 0: no placement
    bool placed = false;              // the processes so far are pinned
};

// Never destroyed. Any process may end the run with exit(), which runs the
// destructors of static objects while the other processes go on: main
// waiting in zavi_wait on the condition variable, others spinning or just
// ending. A table that lives until the process itself has ended keeps
// their last steps on valid objects. In static storage: it allocates
// nothing before main.
alignas(ProcessTable) unsigned char table_storage[sizeof(ProcessTable)];
ProcessTable &table = *new (table_storage) ProcessTable;

thread_local int32_t self_id = 0;  // main is process 0

int32_t &Resumes(int32_t id) { return id == 0 ? table.main_resumes : table.processes[id - 1].resumes; }

// Read when a run starts, that is when the first process besides main does.
void ReadPlacement() {
    table.allowed_count = 0;
    const char *setting = getenv("ZAVI_HOST_PIN");
    if (!setting || strcmp(setting, "1") != 0) return;
    if (sched_getaffinity(0, sizeof table.allowed, &table.allowed) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &table.allowed)) table.allowed_cpus[table.allowed_count++] = cpu;
    if (table.allowed_count < 2) table.allowed_count = 0;
}

cpu_set_t OneCpu(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return one;
}

// Called before a process starts; index is its place among the processes
// now running (main is 0). The table holds the processes started before it.
void Place(int32_t index, pthread_attr_t *attr) {
    if (index == 1) ReadPlacement();
    if (table.allowed_count == 0) return;
    if (index < table.allowed_count) {
        if (index == 1) {
            const cpu_set_t first = OneCpu(table.allowed_cpus[0]);
            pthread_setaffinity_np(pthread_self(), sizeof first, &first);
            table.placed = true;
        }
        if (table.placed) {
            const cpu_set_t own = OneCpu(table.allowed_cpus[index]);
            pthread_attr_setaffinity_np(attr, sizeof own, &own);
        }
        return;
    }
    if (table.placed) {  // more processes than processors: all float again
        table.placed = false;
        pthread_setaffinity_np(pthread_self(), sizeof table.allowed, &table.allowed);
        for (const Process &process : table.processes)
            if (!process.joined) pthread_setaffinity_np(process.thread, sizeof table.allowed, &table.allowed);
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
        std::lock_guard<std::mutex> guard(table.mutex);
        if (table.last_ended) table.processes[table.last_ended - 1].next_ended = id;
        else table.first_ended = id;
        table.last_ended = id;
    }
    table.changed.notify_all();
}

// Room for one more record, so that adding it after its thread has started
// cannot fail; false when the memory for it cannot be had.
bool RoomForOneMore() {
    std::vector<Process> &processes = table.processes;
    if (processes.size() < processes.capacity()) return true;
    try {
        processes.reserve(processes.empty() ? 16 : 2 * processes.size());
    } catch (const std::bad_alloc &) {
        return false;
    } catch (const std::length_error &) {
        return false;
    }
    return true;
}

void *Trampoline(void *p) {
    const Start start = *static_cast<Start *>(p);
    delete static_cast<Start *>(p);
    self_id = start.id;
    if (start.track) zavi_trace_process_starts(start.track);
    start.entry(start.arg);
    if (zavi_trace_on) zavi_trace_process_ends();
    Ended(start.id);
    return nullptr;
}

}  // namespace

extern "C" {

ZAVI_ENTRY void zavi_init(void) {}
ZAVI_ENTRY void zavi_pseudoreset(void) {}
ZAVI_ENTRY void zavi_sysconf(void) {}

ZAVI_ENTRY int32_t zavi_spawn(void (*entry)(void *), void *arg, int32_t) {
    std::lock_guard<std::mutex> guard(table.mutex);
    const int32_t id = static_cast<int32_t>(table.processes.size()) + 1;
    // Ending here, at once, keeps the processes already started from
    // waiting at a barrier for one that will never come; memory that cannot
    // be had ends the run so too, with the reason the system gives.
    Start *start = RoomForOneMore() ? new (std::nothrow) Start{entry, arg, id, nullptr} : nullptr;
    if (!start) Fail("zavi_spawn: could not start process %d: %s\n", id, strerror(ENOMEM));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t stack = kStackBytes;
    if (stack < static_cast<size_t>(PTHREAD_STACK_MIN)) stack = PTHREAD_STACK_MIN;
    pthread_attr_setstacksize(&attr, stack);
    Place(table.running + 1, &attr);
    start->track = zavi_trace_on ? zavi_trace_new_process(id) : nullptr;
    pthread_t thread;
    const int err = pthread_create(&thread, &attr, Trampoline, start);
    pthread_attr_destroy(&attr);
    if (err != 0) Fail("zavi_spawn: could not start process %d: %s\n", id, strerror(err));
    table.processes.push_back(Process{thread});  // within the capacity made above: no allocation
    ++table.running;
    if (zavi_trace_on) zavi_trace_spawned(id, table.running);
    return id;
}

ZAVI_ENTRY int32_t zavi_wait(void) {
    std::unique_lock<std::mutex> lock(table.mutex);
    if (table.running == 0) Fail("zavi_wait: no started process left to wait for\n");
    if (zavi_trace_on) zavi_trace_arrive(ZAVI_TRACE_JOIN);
    table.changed.wait(lock, [] { return table.first_ended != 0; });
    const int32_t id = table.first_ended;
    Process &ended = table.processes[id - 1];
    table.first_ended = ended.next_ended;
    if (table.first_ended == 0) table.last_ended = 0;
    --table.running;
    const int32_t running = table.running;
    const pthread_t thread = ended.thread;
    ended.joined = true;
    if (table.running == 0 && table.placed) {  // the run is over: main may run anywhere again
        table.placed = false;
        pthread_setaffinity_np(pthread_self(), sizeof table.allowed, &table.allowed);
    }
    lock.unlock();
    // The join makes every store of the ended process visible here.
    pthread_join(thread, nullptr);
    if (zavi_trace_on) {
        zavi_trace_release(ZAVI_TRACE_JOIN);
        zavi_trace_waited(id, running);
    }
    return id;
}

ZAVI_ENTRY void zavi_yield(int32_t) { sched_yield(); }

ZAVI_ENTRY int32_t zavi_fetch_op(int32_t op, int32_t *addr, int32_t val) {
    std::atomic_ref<int32_t> word(*addr);
    switch (op) {
        case ZAVI_FETCH_INC: return word.fetch_add(1, std::memory_order_seq_cst);
        case ZAVI_FETCH_DEC: return word.fetch_sub(1, std::memory_order_seq_cst);
        case ZAVI_FETCH_STORE: return word.exchange(val, std::memory_order_seq_cst);
    }
    Fail("zavi_fetch_op: unknown operation code %d\n", op);
}

ZAVI_ENTRY void zavi_unlock_op(int32_t *addr, int32_t val) {
    std::atomic_ref<int32_t>(*addr).store(val, std::memory_order_release);
}

ZAVI_ENTRY int32_t zavi_get_num_cpus(void) {
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    return cpus < 1 ? 1 : cpus > INT32_MAX ? INT32_MAX : static_cast<int32_t>(cpus);
}

ZAVI_ENTRY int32_t zavi_self(void) { return self_id; }

// A process suspends itself until some process resumes it; a resume that
// comes first is kept, so the pair cannot miss each other.
ZAVI_ENTRY void zavi_suspend(int32_t id) {
    if (id != self_id) Fail("zavi_suspend: process %d can only suspend itself\n", id);
    std::unique_lock<std::mutex> lock(table.mutex);
    table.changed.wait(lock, [id] { return Resumes(id) > 0; });
    --Resumes(id);
}

ZAVI_ENTRY void zavi_resume(int32_t id) {
    {
        std::lock_guard<std::mutex> guard(table.mutex);
        if (id < 0 || id > static_cast<int32_t>(table.processes.size()))
            Fail("zavi_resume: no process %d\n", id);
        ++Resumes(id);
    }
    table.changed.notify_all();
}

// A started process ends as if its entry had returned; main ends the run.
ZAVI_ENTRY void zavi_exit(int32_t status) {
    if (self_id == 0) {
        fflush(stdout);
        exit(status);
    }
    if (zavi_trace_on) zavi_trace_process_ends();
    Ended(self_id);
    pthread_exit(nullptr);
}

}  // extern "C"
