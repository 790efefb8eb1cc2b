// zavi-sim: what the parts of the simulator share. One machine, held in
// process-wide variables: the engine, the guest's memory, the image's
// symbols, the simulated processes and the options of the run.
#ifndef SIM_H
#define SIM_H

#include <stdint.h>

#include <string>
#include <vector>

#include <unicorn/unicorn.h>

// Options (main.cpp).
struct SimOptions {
    uint64_t quantum = 10000;               // cycles a process runs before a switch
    uint64_t mhz = 100;                     // simulated clock, cycles per microsecond
    uint64_t max_instructions = 20000000000ull;
    uint64_t memory_limit = 1ull << 30;     // bytes the guest may map
    int32_t cpus = 64;                      // processors the guest is told of
    bool bare = false;                      // services only: no counts, no quantum
    bool cache = false;                     // --cache: a data cache per processor
    std::string cache_text;                 // as given
    uint64_t miss_cycles = 0;               // cycles a miss adds to its processor's clock
    std::string csv;                        // --csv FILE, empty: none
};
extern SimOptions options;
extern uc_engine *uc;

// A run that cannot go on: the message (without "zavi-sim: ") and status
// 125, after nothing has been written but this line.
[[noreturn]] void Fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Note(const char *format, ...) __attribute__((format(printf, 1, 2)));  // "zavi-sim: ..." on stderr

// The image (image.cpp).
enum Category : uint8_t { kKernels, kRuntime, kRest, kCategories };
struct Function {
    uint32_t start, end;  // [start, end)
    std::string name;
    Category category;
};
struct Image {
    uint32_t entry;
    uint32_t phdr, phent, phnum;  // the program headers in guest memory
    uint32_t end;                 // the highest loaded byte, + 1
    uint32_t text_lo, text_hi;    // the executable span, for the per-address tables
    uint32_t tls_image, tls_filesz, tls_memsz, tls_align;
    std::vector<Function> functions;  // sorted by start; [0] stands for code outside every symbol
};
extern Image image;
void LoadImage(const char *path);         // maps the image's segments, or fails
int32_t FunctionAt(uint32_t address);     // index into image.functions
uint32_t SymbolAddress(const char *name); // 0: none

// The guest's error numbers: Linux on MIPS numbers them its own way from
// 35 on (ENOSYS is 89 there), so none comes from the host's errno.h.
enum GuestErrno : int32_t {
    kENOENT = 2, kEIO = 5, kEBADF = 9, kEAGAIN = 11, kENOMEM = 12, kEFAULT = 14, kENODEV = 19, kEINVAL = 22,
    kENOTTY = 25, kENOSYS = 89
};

// Guest memory (memory.cpp).
void MapFixed(uint32_t address, uint32_t bytes);  // zeroed, counted against the limit
void SetBreak(uint32_t initial);
uint32_t Brk(uint32_t wanted);                     // the break after the call
int32_t Mmap(uint32_t address, uint32_t bytes, bool fixed, uint32_t *result);  // 0 or an errno
int32_t Munmap(uint32_t address, uint32_t bytes);
uint32_t AllocateRegion(uint32_t bytes);           // for stacks and thread areas, or fails
uint32_t Read32(uint32_t address);
void Write32(uint32_t address, uint32_t value);
void ReadBytes(uint32_t address, void *out, size_t bytes);
void WriteBytes(uint32_t address, const void *in, size_t bytes);

// The data caches (cache.cpp): counts per process and phase.
struct CacheCounts {
    uint64_t references = 0, misses = 0;       // each miss is one of the next three
    uint64_t cold = 0, coherence = 0, capacity = 0;
    uint64_t transfers = 0, writebacks = 0;
    uint64_t remote = 0;  // misses, of any kind, on a line that another processor stored last
};
extern std::vector<std::string> phase_names;  // each kernel by name, "run-time", "rest"
extern std::vector<uint16_t> phase_of;        // per function
void SetUpCache(const std::string &geometry); // SIZE:LINE:WAYS, or fails
void SetUpPhases(void);
void AddCache(void);                          // for a new processor
void CacheAccess(int32_t p, uint32_t address, uint32_t bytes, bool store, CacheCounts &counts);

// Processes (scheduler.cpp).
enum class State { kRunnable, kWaiting, kSuspended, kEnded };
struct Counts {
    uint64_t instructions[kCategories] = {};
    uint64_t loads = 0, stores = 0;
    uint64_t memfences = 0, yields = 0;
    std::vector<uint64_t> calls;  // per service, see services.cpp
};
struct Process {
    int32_t id;
    State state = State::kRunnable;
    uc_context *context = nullptr;
    uint64_t clock = 0;     // cycles of this process's processor
    uint64_t switched_in = 0;
    uint64_t stretch_start = 0;  // the clock where the reported figures begin
    uint64_t reported_clock = 0;  // where they end, once the program has asked for the end (else 0)
    Counts counts;
    std::vector<uint64_t> per_function;  // instructions
    std::vector<uint64_t> per_function_loads, per_function_stores;
    std::vector<CacheCounts> cache;  // per phase, with --cache
    bool waited_for = false;
    int32_t resumes = 0;  // resumes not yet consumed by a suspend
    uint64_t ended_at = 0;
};
extern std::vector<Process> processes;
extern int32_t current;  // index into processes
extern int32_t current_function;  // of the block that runs
void CacheService(uint32_t address, bool store);  // a service's access to a word, by the current process
int32_t Spawn(uint32_t entry, uint32_t arg);   // a new process, runnable
void EndProcess(int32_t id);                   // returned from its entry, or exit
void RequestSwitch(void);                      // at the next stop, pick again
void EndRun(int status);                       // exit_group
void StopCounting(void);                       // the reported figures end here
int Run(void);                                 // until the run ends: the exit status

// Services (services.cpp).
void FindServices(void);                       // the entry points in the image
int32_t ServiceAt(uint32_t address);           // -1: none
const char *ServiceName(int32_t service);
int32_t ServiceCount(void);
void CarryOut(int32_t service);                // on the current process; sets v0, pc
void MarkStretch(void);                        // the figures start again here

// Linux calls (linux.cpp).
void Syscall(void);  // on the current process
void SetUpMainStack(const std::vector<std::string> &argv, const std::vector<std::string> &env);
uint32_t NewThreadArea(void);  // thread pointer of a new process
uint64_t SimulatedMicroseconds(const Process &p);  // within the reported stretch

// Report (report.cpp).
void Report(void);
bool WriteCsv(const std::string &path);

uint32_t Reg(int reg);
void SetReg(int reg, uint32_t value);

#endif
