// The simulated processes and the run loop. One process runs at a time on
// the engine; each stands for a processor of its own, with a clock that
// counts one cycle per instruction it executes. The next process to run
// is the runnable one whose clock is furthest behind (the lowest number
// among equals), so that the processes take turns in the order of their
// own simulated time: round-robin when all of them run, and a process that
// spins on a word runs only while it is behind the others, as it would on
// a processor of its own. A process is switched out at a yield, at a wait
// and after a quantum of its cycles (its instructions, and its misses'
// cycles with --miss-cycles), always at the start of a block.
#include <inttypes.h>

#include <algorithm>

#include "sim.h"

std::vector<Process> processes;
int32_t current = 0;
int32_t current_function = 0;

namespace {

// Where a started process's entry returns to: a page of its own, whose
// first block ends the process.
constexpr uint32_t kReturnTrap = 0x7ffff000u;
constexpr uint32_t kStackBytes = 256 * 1024;

// Why the engine stopped.
enum class Stop { kNone, kService, kQuantum, kReturned, kSwitch, kFault };
Stop stop = Stop::kNone;
int32_t stopped_service = -1;
uint32_t stop_address = 0;
bool switch_requested = false;
bool counting = true;  // false once the program has asked for the end
bool run_over = false;
int exit_status = 0;
uint64_t executed = 0;  // all processes, for --max-instructions
uint32_t fault_address = 0;
bool memory_fault = false;
bool fetch_fault = false;
const char *fault_kind = "";

// Per instruction of the text: its function, a service that starts there
// (or -1), and the running counts of loads and stores before it.
std::vector<int32_t> function_of;
std::vector<int8_t> service_of;
std::vector<uint32_t> loads_before, stores_before;

bool IsLoad(uint32_t word) {
    const uint32_t op = word >> 26;
    if (op == 0x13) return (word & 0x3f) <= 0x1 || (word & 0x3f) == 0x5;  // lwxc1, ldxc1, luxc1
    return (op >= 0x20 && op <= 0x26) || op == 0x30 || op == 0x31 || op == 0x35;
}
bool IsStore(uint32_t word) {
    const uint32_t op = word >> 26;
    if (op == 0x13) return (word & 0x3f) == 0x8 || (word & 0x3f) == 0x9 || (word & 0x3f) == 0xd;
    return op == 0x28 || op == 0x29 || op == 0x2a || op == 0x2b || op == 0x2e || op == 0x38 || op == 0x39 ||
           op == 0x3d;
}

void BuildTables(void) {
    const uint32_t words = (image.text_hi - image.text_lo) / 4;
    function_of.assign(words, 0);
    service_of.assign(words, -1);
    loads_before.assign(words + 1, 0);
    stores_before.assign(words + 1, 0);
    std::vector<unsigned char> text(size_t{words} * 4);
    ReadBytes(image.text_lo, text.data(), text.size());
    int32_t f = 0;
    for (uint32_t i = 0; i < words; ++i) {
        const uint32_t address = image.text_lo + 4 * i;
        f = FunctionAt(address);
        function_of[i] = f;
        service_of[i] = static_cast<int8_t>(ServiceAt(address));
        const uint32_t word = (uint32_t{text[4 * i]} << 24) | (uint32_t{text[4 * i + 1]} << 16) |
                              (uint32_t{text[4 * i + 2]} << 8) | text[4 * i + 3];
        loads_before[i + 1] = loads_before[i] + IsLoad(word);
        stores_before[i + 1] = stores_before[i] + IsStore(word);
    }
}

void StopAt(Stop why, uint32_t address) {
    stop = why;
    stop_address = address;
    uc_emu_stop(uc);
}

// At the start of every block, before it runs.
void OnBlock(uc_engine *, uint64_t address64, uint32_t size, void *) {
    const uint32_t address = static_cast<uint32_t>(address64);
    Process &p = processes[current];
    const uint32_t index = (address - image.text_lo) / 4;
    if (address - image.text_lo >= image.text_hi - image.text_lo) {
        if (address == kReturnTrap) return StopAt(Stop::kReturned, address);
        // Code outside the image's text: none runs in lu-sim, but a guest
        // may make some; it counts as the rest, under no symbol.
        current_function = 0;
        if (counting) {
            p.counts.instructions[kRest] += size / 4;
            p.per_function[0] += size / 4;
        }
        p.clock += size / 4;
        executed += size / 4;
        return;
    }
    if (service_of[index] >= 0) {
        stopped_service = service_of[index];
        return StopAt(Stop::kService, address);
    }
    if (p.clock - p.switched_in >= options.quantum) return StopAt(Stop::kQuantum, address);
    if (executed >= options.max_instructions) return StopAt(Stop::kQuantum, address);
    if (!counting) {  // time goes on, and the bound; the figures do not
        p.clock += size / 4;
        executed += size / 4;
        return;
    }
    const uint32_t n = std::min<uint32_t>(size / 4, static_cast<uint32_t>(function_of.size()) - index);
    const uint32_t f = static_cast<uint32_t>(function_of[index]);
    current_function = static_cast<int32_t>(f);
    p.per_function[f] += n;
    const uint32_t loads = loads_before[index + n] - loads_before[index];
    const uint32_t stores = stores_before[index + n] - stores_before[index];
    p.per_function_loads[f] += loads;
    p.per_function_stores[f] += stores;
    p.counts.instructions[image.functions[f].category] += n;
    p.counts.loads += loads;
    p.counts.stores += stores;
    p.clock += n;
    executed += n;
}

// Services only, for measuring the engine's ceiling (--bare): one code
// hook per entry point and nothing else.
void OnServiceEntry(uc_engine *, uint64_t address, uint32_t, void *) {
    const int32_t service = ServiceAt(static_cast<uint32_t>(address));
    if (service >= 0) {
        stopped_service = service;
        StopAt(Stop::kService, static_cast<uint32_t>(address));
    } else if (address == kReturnTrap) {
        StopAt(Stop::kReturned, static_cast<uint32_t>(address));
    }
}

// Every load and store of the guest, with --cache.
void OnAccess(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *) {
    if (!counting) return;
    Process &p = processes[current];
    CacheAccess(current, static_cast<uint32_t>(address), static_cast<uint32_t>(size), type == UC_MEM_WRITE,
                p.cache[phase_of[static_cast<size_t>(current_function)]]);
}

void OnInterrupt(uc_engine *, uint32_t intno, void *) {
    if (intno == 17) return Syscall();
    if (stop == Stop::kFault) return;  // the access that failed said what it was
    // The engine's numbers for the CPU's exceptions.
    switch (intno) {
        case 12: fault_kind = "an unaligned load or fetch (address error)"; break;
        case 13: fault_kind = "an unaligned store (address error)"; break;
        case 18: fault_kind = "a break instruction"; break;
        case 20: fault_kind = "a reserved instruction"; break;
        case 21: fault_kind = "an integer overflow"; break;
        case 22: fault_kind = "a trap instruction"; break;
        case 23: fault_kind = "a floating-point exception"; break;
        case 26: fault_kind = "a fetch or load from unmapped memory (a jump through a bad pointer?)"; break;
        case 27: fault_kind = "a store to unmapped memory"; break;
        default: fault_kind = "an exception"; break;
    }
    fault_address = intno;
    memory_fault = false;
    stop = Stop::kFault;
    uc_emu_stop(uc);
}

bool OnBadAccess(uc_engine *, uc_mem_type type, uint64_t address, int, int64_t, void *) {
    fault_address = static_cast<uint32_t>(address);
    memory_fault = true;
    fetch_fault = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
    fault_kind = fetch_fault ? "an instruction fetch from"
                 : type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT ? "a store to"
                                                                              : "a load from";
    stop = Stop::kFault;
    return false;
}

std::string Where(uint32_t pc) {
    const int32_t f = FunctionAt(pc);
    char text[64];
    snprintf(text, sizeof text, "+0x%x", pc - image.functions[f].start);
    return f ? image.functions[f].name + text : std::string("no function");
}

[[noreturn]] void Fault(uc_err err) {
    const uint32_t pc = Reg(UC_MIPS_REG_PC);
    if (stop == Stop::kFault && memory_fault && fetch_fault)
        Fail("process %d: a jump to unmapped address 0x%08x (ra 0x%08x, %s)", processes[current].id, fault_address,
             Reg(UC_MIPS_REG_RA), Where(Reg(UC_MIPS_REG_RA)).c_str());
    if (stop == Stop::kFault && memory_fault)
        Fail("process %d: memory fault at pc 0x%08x (%s): %s unmapped address 0x%08x", processes[current].id, pc,
             Where(pc).c_str(), fault_kind, fault_address);
    // The engine does not say where an exception was taken; the return
    // address tells the function it happened in or was called from.
    if (stop == Stop::kFault)
        Fail("process %d: %s (exception %u; ra 0x%08x, %s)", processes[current].id, fault_kind, fault_address,
             Reg(UC_MIPS_REG_RA), Where(Reg(UC_MIPS_REG_RA)).c_str());
    Fail("process %d: the engine stopped at pc 0x%08x (%s): %s", processes[current].id, pc, Where(pc).c_str(),
         uc_strerror(err));
}

void NewCounts(Process &p) {
    if (options.cache) {
        p.cache.assign(phase_names.size(), CacheCounts{});
        AddCache();
    }
    p.counts.calls.assign(static_cast<size_t>(ServiceCount()), 0);
    p.per_function.assign(image.functions.size(), 0);
    p.per_function_loads.assign(image.functions.size(), 0);
    p.per_function_stores.assign(image.functions.size(), 0);
}

// A waiting process whose wait can end now: an ended process it has not
// yet been given. Its clock moves on to that end, as its processor waited.
void EndWaits(void) {
    for (Process &w : processes) {
        if (w.state != State::kWaiting) continue;
        for (Process &e : processes) {
            if (e.state != State::kEnded || e.waited_for || e.id == w.id) continue;
            e.waited_for = true;
            w.state = State::kRunnable;
            w.clock = std::max(w.clock, e.ended_at);
            uint32_t id = static_cast<uint32_t>(e.id);
            // The waiter's registers are the engine's while it is the one
            // that runs, its saved context otherwise.
            if (w.id == current)
                SetReg(UC_MIPS_REG_V0, id);
            else
                uc_context_reg_write(w.context, UC_MIPS_REG_V0, &id);
            break;
        }
    }
}

int32_t Pick(void) {
    // Without counts (--bare) there are no clocks: plain turns.
    if (options.bare) {
        const int32_t count = static_cast<int32_t>(processes.size());
        for (int32_t k = 1; k <= count; ++k)
            if (processes[(current + k) % count].state == State::kRunnable) return (current + k) % count;
        return -1;
    }
    int32_t best = -1;
    for (const Process &p : processes)
        if (p.state == State::kRunnable && (best < 0 || p.clock < processes[best].clock)) best = p.id;
    return best;
}

[[noreturn]] void AllBlocked(void) {
    std::string who;
    for (const Process &p : processes) {
        if (p.state == State::kWaiting) who += "; process " + std::to_string(p.id) + " waits in zavi_wait";
        if (p.state == State::kSuspended) who += "; process " + std::to_string(p.id) + " is suspended";
    }
    const bool none_left = std::none_of(processes.begin(), processes.end(), [](const Process &p) {
        return p.state != State::kEnded && p.state != State::kWaiting && p.state != State::kSuspended;
    });
    Fail("every process is blocked%s%s", who.c_str(),
         none_left ? " (no started process is left to end or to resume another)" : "");
}

}  // namespace

uint32_t Reg(int reg) {
    uint32_t value = 0;
    uc_reg_read(uc, reg, &value);
    return value;
}

void SetReg(int reg, uint32_t value) { uc_reg_write(uc, reg, &value); }

int32_t Spawn(uint32_t entry, uint32_t arg) {
    Process child;
    child.id = static_cast<int32_t>(processes.size());
    child.clock = child.stretch_start = processes[current].clock;
    NewCounts(child);
    const uint32_t stack = AllocateRegion(kStackBytes);
    const uint32_t tp = NewThreadArea();
    // The child's registers, made on the engine between the parent's save
    // and its restore: all zero but the entry's.
    uc_context_alloc(uc, &child.context);
    uc_context_save(uc, processes[current].context);
    for (int r = UC_MIPS_REG_0; r <= UC_MIPS_REG_31; ++r) SetReg(r, 0);
    SetReg(UC_MIPS_REG_SP, stack + kStackBytes - 64);
    SetReg(UC_MIPS_REG_A0, arg);
    SetReg(UC_MIPS_REG_T9, entry);  // position-independent code finds gp from t9
    SetReg(UC_MIPS_REG_RA, kReturnTrap);
    SetReg(UC_MIPS_REG_PC, entry);
    SetReg(UC_MIPS_REG_CP0_USERLOCAL, tp);
    uc_context_save(uc, child.context);
    uc_context_restore(uc, processes[current].context);
    processes.push_back(std::move(child));
    return processes.back().id;
}

void EndProcess(int32_t id) {
    Process &p = processes[id];
    p.state = State::kEnded;
    p.ended_at = p.clock;
    if (id == current) switch_requested = true;
}

void RequestSwitch(void) {
    switch_requested = true;
    if (stop == Stop::kNone) {
        stop = Stop::kSwitch;
        stop_address = 0;
        uc_emu_stop(uc);
    }
}

void EndRun(int status) {
    run_over = true;
    exit_status = status;
    stop = Stop::kSwitch;
    uc_emu_stop(uc);
}

int Run(void) {
    BuildTables();
    uc_hook hook;
    if (options.bare) {
        for (int32_t s = 0; s < ServiceCount(); ++s)
            if (const uint32_t at = SymbolAddress(ServiceName(s))) uc_hook_add(uc, &hook, UC_HOOK_CODE,
                                                                       reinterpret_cast<void *>(OnServiceEntry),
                                                                       nullptr, at, at);
        uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(OnServiceEntry), nullptr, kReturnTrap,
                    kReturnTrap);
    } else {
        uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(OnBlock), nullptr, 1, 0);
    }
    uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(OnInterrupt), nullptr, 1, 0);
    if (options.cache)
        uc_hook_add(uc, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(OnAccess), nullptr, 1,
                    0);
    uc_hook_add(uc, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(OnBadAccess), nullptr, 1, 0);
    MapFixed(kReturnTrap, 4096);

    // Process 0 is the program's main, on the registers set up so far.
    processes.emplace_back();
    processes[0].id = 0;
    NewCounts(processes[0]);
    uc_context_alloc(uc, &processes[0].context);
    uint32_t pc = image.entry;
    current = 0;
    while (!run_over) {
        stop = Stop::kNone;
        switch_requested = false;
        Process &p = processes[current];
        p.switched_in = p.clock;
        const uc_err err = uc_emu_start(uc, pc, 0, 0, 0);
        if (stop == Stop::kFault || (err != UC_ERR_OK && stop == Stop::kNone)) Fault(err);
        if (executed >= options.max_instructions)
            Fail("more than %" PRIu64 " instructions executed (--max-instructions): stopped", options.max_instructions);
        switch (stop) {
            case Stop::kService:
                SetReg(UC_MIPS_REG_PC, stop_address);
                CarryOut(stopped_service);
                pc = Reg(UC_MIPS_REG_PC);
                break;
            case Stop::kReturned: EndProcess(current); break;
            case Stop::kQuantum: pc = stop_address; switch_requested = true; break;
            case Stop::kSwitch: pc = Reg(UC_MIPS_REG_PC); break;
            case Stop::kNone:
                // The engine stops by itself only where it was told to end,
                // at address 0: a call through a null pointer.
                Fail("process %d: a jump to address 0 (from ra 0x%08x, %s)", processes[current].id,
                     Reg(UC_MIPS_REG_RA), Where(Reg(UC_MIPS_REG_RA)).c_str());
            case Stop::kFault: break;
        }
        if (run_over) break;
        if (!switch_requested) continue;
        EndWaits();
        const int32_t next = Pick();
        if (next < 0) AllBlocked();
        if (next == current) continue;
        SetReg(UC_MIPS_REG_PC, pc);
        uc_context_save(uc, processes[current].context);
        uc_context_restore(uc, processes[next].context);
        current = next;
        pc = Reg(UC_MIPS_REG_PC);
    }
    return exit_status;
}

void StopCounting(void) {
    counting = false;
    for (Process &p : processes) p.reported_clock = p.clock;
}

void CacheService(uint32_t address, bool store) {
    if (options.cache) CacheAccess(current, address, 4, store, processes[current].cache[0]);
}

void MarkStretch(void) {
    for (Process &p : processes) {
        std::fill(p.cache.begin(), p.cache.end(), CacheCounts{});
        p.stretch_start = p.clock;
        const size_t calls = p.counts.calls.size();
        p.counts = Counts{};
        p.counts.calls.assign(calls, 0);
        std::fill(p.per_function.begin(), p.per_function.end(), 0);
        std::fill(p.per_function_loads.begin(), p.per_function_loads.end(), 0);
        std::fill(p.per_function_stores.begin(), p.per_function_stores.end(), 0);
    }
}
