// zavi-sim: the simulated machine. It owns the engine and every part (the
// image and its text's tables, the guest's memory, the processes and their
// scheduler, their processors, the caches, the services and the Linux
// calls) and runs the program on it: one process at a time on the engine,
// each on a simulated processor of its own, which alone moves its clock.
// The engine's hooks reach the machine through their user data; they hand
// each block and access to the running processor, and stop the engine
// where a service, a Linux call, the end of a quantum or a fault needs the
// machine, which then acts outside the engine.
#ifndef SIM_MACHINE_H
#define SIM_MACHINE_H

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unicorn/unicorn.h>

#include "core/core.h"
#include "guest/elf_image.h"
#include "guest/fast_forward.h"
#include "output/figures.h"
#include "guest/guest_context.h"
#include "guest/guest_memory.h"
#include "guest/linux_calls.h"
#include "memory/memory_system.h"
#include "machine/options.h"
#include "machine/processor.h"
#include "output/report.h"
#include "core/scheduler.h"
#include "guest/services.h"
#include "core/text_table.h"
#include "output/trace.h"

class Machine : public GuestContext {
public:
    Machine(const SimOptions &options, ElfImage image, const std::vector<std::string> &env);
    ~Machine();
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    int Run();                   // until the run ends: the exit status; throws SimError
    ReportInput Report();  // valid while the machine lives
    // --trace: the timeline the run is recorded into (machine_trace.cpp), and the clocks it ends at.
    SimTrace &StartTrace(uint64_t resolution, uint64_t cap);
    std::vector<uint64_t> Clocks() const;
    void FinishTrace() {  // after Run: the processes still open end where their clocks are
        if (trace_) TraceStop();
    }
private:
    // The guest context that the services and the Linux calls are handed,
    // on the current process: reached through GuestContext alone.
    uint32_t Reg(int reg) const override;
    void SetReg(int reg, uint32_t value) override;
    bool Held(uint32_t address, uint64_t bytes, BufferUse use) const override;
    bool Storable(uint32_t address, uint64_t bytes) const override;
    bool Read(uint32_t address, void *out, size_t bytes) const override;
    bool Write(uint32_t address, const void *in, size_t bytes) override;
    std::optional<uint32_t> Read32(uint32_t address) const override;
    bool Write32(uint32_t address, uint32_t value) override;
    uint32_t Brk(uint32_t wanted) override;
    int32_t Mmap(uint32_t address, uint32_t length, bool fixed, uint32_t prot, uint32_t *result) override;
    int32_t Protect(uint32_t address, uint32_t length, uint32_t prot) override;
    int32_t Munmap(uint32_t address, uint32_t length) override;
    int32_t Output(int32_t fd, const void *bytes, size_t n) override;
    int32_t current() const override { return running_->id(); }
    uint64_t Clock() const override { return running_->clock(); }
    bool IsLive(int64_t id) const override;
    uint64_t mhz() const override { return options_.mhz; }
    int32_t guest_cpus() const override { return options_.guest_cpus; }  // the guest's CPU count
    bool TracingCalls() const override { return options_.trace_calls; }
    int32_t Spawn(uint32_t entry, uint32_t arg) override;
    void Wait() override;
    void Suspend(int32_t id) override;
    void Resume(int32_t id) override;
    void EndProcess(int32_t id) override;
    void RequestSwitch() override;
    void EndRun(int status) override;
    void StopCounting() override;
    void MarkStretch() override;
    void CacheWord(uint32_t address, bool store) override;
    void CountService(int32_t service) override;
    void CountYield() override;
    void CountMemfence() override;
    std::string Where(uint32_t pc) const override;
    void Note(const std::string &line) override;

    enum class Stop { kNone, kService, kSyscall, kQuantum, kLimit, kReturned, kFault, kPrivileged };
    struct Fault {
        bool memory = false, fetch = false, write = false;
        uint32_t address = 0;  // the address, or the exception's number
        const char *kind = "";
        bool prot = false;  // mapped, but not for this access (a store to the text)
    };

    static void OnBlock(uc_engine *uc, uint64_t address, uint32_t size, void *self);
    static void OnCountedBlock(uc_engine *uc, uint64_t address, uint32_t size, void *self);
    static void OnServiceEntry(uc_engine *uc, uint64_t address, uint32_t size, void *self);
    static void OnAccess(uc_engine *uc, uc_mem_type type, uint64_t address, int size, int64_t value, void *self);
    static void OnInterrupt(uc_engine *uc, uint32_t intno, void *self);
    static bool OnBadAccess(uc_engine *uc, uc_mem_type type, uint64_t address, int size, int64_t value, void *self);

    void Block(uint32_t address, uint32_t size);
    bool Loop(uint32_t address, uint32_t size, const BlockFigures *b);
    bool PlanSkip();
    void LoopFailed();
    void ApplySkip();
    void StopAt(Stop why, uint32_t address);
    bool StopAtPrivileged(uint32_t address, uint32_t size);
    void InstallHooks();
    void ProtectText();
    void SetUpMainProcess(const std::vector<std::string> &env);
    Processor &NewProcess(uint64_t clock);
    int32_t NewCacheIndex();
    // Throws SimError naming what the engine refused; in a hook, keeps it for the run loop (see machine.cpp).
    void Check(uc_err err, const char *what) const;
    void OutOfMemory(const char *what) const;  // in a hook: a failed allocation, the run loop's to throw
    void StopEngine() const { Check(uc_emu_stop(engine_.uc), "a stop"); }
    [[noreturn]] void ThrowFault(uc_err err) const;
    void DeliverWaits();
    void SetRegOf(int32_t id, int reg, uint32_t value);
    void Switch(uint32_t pc_now, uint32_t *pc);
    void TellHorizons();
    void TellHorizon(int32_t id);
    void TraceBlock(uint32_t address, int32_t f);  // with --trace only
    void TraceService(int32_t service);
    void TraceStop();
    void TraceEnd(int32_t p);
    void TraceCounters(int32_t p, uint64_t clock);

    // Closes the engine last, also when the constructor throws: the guest
    // memory's regions go before it.
    struct Engine {
        uc_engine *uc = nullptr;
        Engine();  // throws SimError
        ~Engine() {
            if (uc) uc_close(uc);
        }
    };

    SimOptions options_;
    ElfImage image_;
    Engine engine_;
    std::unique_ptr<GuestMemory> memory_;
    Services services_;
    std::unique_ptr<TextTable> text_;
    Phases phases_;
    std::optional<MemorySystem> caches_;  // with a cache model
    MemorySystem *Caches() { return caches_ ? &*caches_ : nullptr; }
    LinuxCalls linux_;
    // A processor per process, by id, and the scheduler that reads their clocks; the running one's, through
    // which the hooks reach its time, its core and its figures.
    ProcessorTable processors_;
    Scheduler scheduler_;
    Processor *running_ = nullptr;
    std::vector<int32_t> free_cache_owners_;  // ended processes whose cache index a new process may take

    uint64_t executed_ = 0;               // all processes, for --max-instructions
    uint64_t max_instructions_ = 0;       // no bound: the largest number
    bool run_over_ = false;
    bool switch_requested_ = false;
    int exit_status_ = 0;
    Stop stop_ = Stop::kNone;
    uint32_t stop_address_ = 0;
    int32_t stopped_service_ = -1;
    Fault fault_;
    // While the engine runs (the hooks): what it refused first, which the run loop throws once it returns.
    bool in_engine_ = false;
    mutable std::string refusal_;
    std::unique_ptr<SimTrace> timeline_;
    SimTrace *trace_ = nullptr;  // --trace: timeline_, or none

    // The fast-forward of the current process's loops: one iteration recorded block by block from its head,
    // analysed when the head comes again; and the skip planned there, which the block hook applies.
    struct LoopRecord {
        bool on = false;
        uint32_t head = 0;
        std::vector<fast_forward::Block> blocks;
        std::vector<BlockFigures> figures;  // of each block, as the hook found them
    };
    struct Skip {
        fast_forward::Plan plan;
        std::vector<MemorySystem::RepeatedLoad> loads;  // with a cache, while counting
        uint64_t times = 0, cycles = 0, instructions = 0;  // iterations; cycles and instructions of one
    };
    LoopRecord loop_;
    Skip skip_;
    uint32_t last_block_ = 0;  // the current process's previous block, for the backward jumps that make loops
};

#endif
