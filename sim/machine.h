// zavi-sim: the simulated machine. It owns the engine and every part (the
// image and its text's tables, the guest's memory, the processes and their
// scheduler, the caches, the services and the Linux calls) and runs the
// program on it: one process at a time on the engine, each standing for a
// processor of its own with a clock. The engine's hooks reach the machine
// through their user data; they only count, and stop the engine where a
// service, a Linux call, the end of a quantum or a fault needs the machine,
// which then acts outside the engine.
#ifndef SIM_MACHINE_H
#define SIM_MACHINE_H

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unicorn/unicorn.h>

#include "elf_image.h"
#include "figures.h"
#include "guest_memory.h"
#include "linux_calls.h"
#include "memory_system.h"
#include "options.h"
#include "report.h"
#include "scheduler.h"
#include "services.h"
#include "text_table.h"

class Machine {
public:
    Machine(const SimOptions &options, ElfImage image, const std::vector<std::string> &env);
    ~Machine();
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    int Run();                   // until the run ends: the exit status; throws SimError
    ReportInput Report() const;  // valid while the machine lives

    // For the services and the Linux calls, on the current process.
    uint32_t Reg(int reg) const;
    void SetReg(int reg, uint32_t value);
    void Return(uint32_t value);  // from a service: v0, and on at ra
    int32_t current() const { return current_; }
    uint64_t Clock() const { return scheduler_[current_].clock; }
    bool IsLive(int64_t id) const;
    GuestMemory &memory() { return *memory_; }
    ProcessFigures &figures(int32_t id) { return figures_[static_cast<size_t>(id)]; }
    const SimOptions &options() const { return options_; }
    std::string Where(uint32_t pc) const;  // "function+0x10", or "no function"
    void Note(const std::string &line) const;  // "zavi-sim: ..." on stderr

    int32_t Spawn(uint32_t entry, uint32_t arg);  // a new process, runnable
    void Wait();                                  // zavi_wait of the current process
    void Suspend(int32_t id);
    void Resume(int32_t id);
    void EndProcess(int32_t id);                  // returned from its entry, or exit
    void RequestSwitch();                         // at the next stop, pick again
    void EndRun(int status);                      // exit_group
    void StopCounting();                          // the reported figures end here
    void MarkStretch();                           // the figures start again here
    void CacheWord(uint32_t address, bool store); // a service's access to a word

private:
    enum class Stop { kNone, kService, kSyscall, kQuantum, kLimit, kReturned, kFault };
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
    void StopAt(Stop why, uint32_t address);
    void InstallHooks();
    void ProtectText();
    void SetUpMainProcess(const std::vector<std::string> &env);
    void NewFigures();
    [[noreturn]] void ThrowFault(uc_err err) const;
    void DeliverWaits();
    void SetRegOf(int32_t id, int reg, uint32_t value);
    void Switch(uint32_t pc_now, uint32_t *pc);

    // Closes the engine last, also when the constructor throws: the guest
    // memory's regions go before it.
    struct Engine {
        uc_engine *uc = nullptr;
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
    Scheduler scheduler_;
    std::optional<MemorySystem> caches_;
    LinuxCalls linux_;
    std::vector<uc_context *> contexts_;
    std::vector<ProcessFigures> figures_;

    int32_t current_ = 0;
    int32_t current_function_ = 0;
    ProcessState *state_ = nullptr;       // of the current process
    ProcessFigures *counts_ = nullptr;    // of the current process
    uint64_t switched_in_ = 0;
    uint64_t executed_ = 0;               // all processes, for --max-instructions
    uint64_t max_instructions_ = 0;       // no bound: the largest number
    bool counting_ = true;                // false once the program has asked for the end
    bool run_over_ = false;
    bool switch_requested_ = false;
    int exit_status_ = 0;
    Stop stop_ = Stop::kNone;
    uint32_t stop_address_ = 0;
    int32_t stopped_service_ = -1;
    Fault fault_;
};

#endif
