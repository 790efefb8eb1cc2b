// zavi-sim: the machine's run loop and its hooks. The next process to run
// is the scheduler's pick, the runnable one whose clock is furthest behind,
// so that the processes take turns in the order of their own simulated
// time: round-robin when all of them run, and a process that spins on a
// word runs only while it is behind the others, as it would on a processor
// of its own. A process is switched out at a yield, at a wait and after a
// quantum of its cycles (its instructions, and its misses' cycles with
// --miss-cycles), always at the start of a block.
#include "machine.h"

#include <inttypes.h>
#include <stdio.h>

#include <algorithm>
#include <limits>
#include <map>

#include "error.h"
#include "initial_stack.h"

namespace {

constexpr uint32_t kTlsOffset = 0x7000;     // MIPS: tp lies this far past the start of the TLS block
constexpr uint32_t kThreadRecord = 0x8000;  // glibc's thread record and control block, below the TLS block

std::string Process(int32_t id) { return "process " + std::to_string(id); }

}  // namespace

Machine::Machine(const SimOptions &options, ElfImage image, const std::vector<std::string> &env)
    : options_(options),
      image_(std::move(image)),
      services_(image_),
      phases_(Phases::Of(image_.functions())),
      scheduler_(!options.bare) {
    if (uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS32 | UC_MODE_BIG_ENDIAN), &engine_.uc) != UC_ERR_OK)
        throw SimError("the engine cannot be started");
    memory_ = std::make_unique<GuestMemory>(engine_.uc, options_.memory_limit);
    // The image: the union of its segments' pages, then each segment's bytes.
    for (const LoadSegment &s : image_.segments()) {
        const uint32_t lo = s.vaddr & ~(kGuestPage - 1);
        const uint64_t hi = (uint64_t{s.vaddr} + s.memsz + kGuestPage - 1) & ~uint64_t{kGuestPage - 1};
        memory_->MapImage(lo, static_cast<uint32_t>(hi - lo));
    }
    for (const LoadSegment &s : image_.segments()) {
        const std::span<const uint8_t> bytes = image_.Contents(s);
        if (!memory_->Write(s.vaddr, bytes.data(), bytes.size()))
            throw SimError("the image's segment at " + Hex(s.vaddr) + " cannot be written");
    }
    ProtectText();
    memory_->SetBreak(image_.end());
    text_ = std::make_unique<TextTable>(image_, [this](uint32_t address) { return services_.At(address); });
    if (options_.memory.cached()) caches_.emplace(options_.memory);
    max_instructions_ = options_.max_instructions ? options_.max_instructions : std::numeric_limits<uint64_t>::max();
    SetUpMainProcess(env);
    InstallHooks();
}

// The pages no writable segment shares are read-only, as Linux maps them: a store to the text faults rather
// than changing code the engine may already have translated.
void Machine::ProtectText() {
    std::map<uint32_t, bool> writable;  // page -> whether a writable segment has bytes there
    for (const LoadSegment &s : image_.segments())
        for (uint64_t page = s.vaddr / kGuestPage; page * kGuestPage < uint64_t{s.vaddr} + s.memsz; ++page)
            writable[static_cast<uint32_t>(page)] |= s.writable;
    for (auto it = writable.begin(); it != writable.end();) {
        if (it->second) {
            ++it;
            continue;
        }
        const uint32_t first = it->first;
        uint32_t next = first;
        while (it != writable.end() && it->first == next && !it->second) ++it, ++next;
        memory_->ProtectImage(first * kGuestPage, (next - first) * kGuestPage);
    }
}

Machine::~Machine() {
    for (uc_context *c : contexts_)
        if (c) uc_context_free(c);
    memory_.reset();  // its regions before the engine
}

void Machine::SetUpMainProcess(const std::vector<std::string> &env) {
    const uint32_t top = memory_->MapMainStack();
    const InitialStack stack =
        BuildInitialStack(top, options_.arguments, env,
                          {image_.phdr_address(), image_.phent(), image_.phnum(), image_.entry()});
    if (!memory_->Write(stack.base, stack.bytes.data(), stack.bytes.size()))
        throw SimError("the initial stack cannot be written");
    SetReg(UC_MIPS_REG_SP, stack.sp);
    SetReg(UC_MIPS_REG_T9, image_.entry());
    SetReg(UC_MIPS_REG_V0, 0);  // no function for the program to register at its exit
    SetReg(UC_MIPS_REG_RA, 0);
    // Process 0 is the program's main, on the registers set up so far.
    current_ = scheduler_.Add(0);
    NewFigures();
    contexts_.push_back(nullptr);
    uc_context_alloc(engine_.uc, &contexts_[0]);
    state_ = &scheduler_[0];
    counts_ = &figures_[0];
}

void Machine::NewFigures() {
    figures_.emplace_back(image_.functions().size(), Services::kCount, phases_.names.size(), caches_.has_value());
    if (caches_) caches_->AddProcessor();
}

void Machine::InstallHooks() {
    uc_hook hook;
    if (options_.bare) {
        for (uint32_t at : services_.entries())
            if (at) uc_hook_add(engine_.uc, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(OnServiceEntry), this, at, at);
        uc_hook_add(engine_.uc, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(OnServiceEntry), this, kReturnTrap,
                    kReturnTrap);
        // A bound asked for is kept with --bare too, by a block hook that
        // only counts.
        if (options_.max_instructions)
            uc_hook_add(engine_.uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(OnCountedBlock), this, 1, 0);
    } else {
        uc_hook_add(engine_.uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(OnBlock), this, 1, 0);
    }
    uc_hook_add(engine_.uc, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(OnInterrupt), this, 1, 0);
    if (caches_)
        uc_hook_add(engine_.uc, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(OnAccess), this, 1,
                    0);
    uc_hook_add(engine_.uc, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(OnBadAccess), this, 1, 0);
}

uint32_t Machine::Reg(int reg) const {
    uint32_t value = 0;
    uc_reg_read(engine_.uc, reg, &value);
    return value;
}

void Machine::SetReg(int reg, uint32_t value) { uc_reg_write(engine_.uc, reg, &value); }

// The registers of a process are the engine's while it is the one that
// runs, its saved context otherwise.
void Machine::SetRegOf(int32_t id, int reg, uint32_t value) {
    if (id == current_)
        SetReg(reg, value);
    else
        uc_context_reg_write(contexts_[static_cast<size_t>(id)], reg, &value);
}

void Machine::Return(uint32_t value) {
    SetReg(UC_MIPS_REG_V0, value);
    SetReg(UC_MIPS_REG_PC, Reg(UC_MIPS_REG_RA));
}

bool Machine::IsLive(int64_t id) const {
    return id >= 0 && id < static_cast<int64_t>(scheduler_.size()) && !scheduler_[static_cast<int32_t>(id)].ended;
}

std::string Machine::Where(uint32_t pc) const {
    const int32_t f = image_.FunctionAt(pc);
    if (!f) return "no function";
    char text[32];
    snprintf(text, sizeof text, "+0x%x", pc - image_.functions()[static_cast<size_t>(f)].start);
    return image_.functions()[static_cast<size_t>(f)].name + text;
}

void Machine::Note(const std::string &line) const { fprintf(stderr, "zavi-sim: %s\n", line.c_str()); }

// --- the hooks -----------------------------------------------------------

void Machine::StopAt(Stop why, uint32_t address) {
    stop_ = why;
    stop_address_ = address;
    uc_emu_stop(engine_.uc);
}

// At the start of every block, before it runs.
void Machine::OnBlock(uc_engine *, uint64_t address, uint32_t size, void *self) {
    static_cast<Machine *>(self)->Block(static_cast<uint32_t>(address), size);
}

void Machine::Block(uint32_t address, uint32_t size) {
    ProcessState &p = *state_;
    const BlockFigures *b = text_->Lookup(address, size);
    if (b && b->service >= 0) {
        stopped_service_ = b->service;
        return StopAt(Stop::kService, address);
    }
    if (!b && address == kReturnTrap) return StopAt(Stop::kReturned, address);
    if (p.clock - switched_in_ >= options_.quantum) return StopAt(Stop::kQuantum, address);
    if (executed_ >= max_instructions_) return StopAt(Stop::kLimit, address);
    // Code outside the image's text (none runs in lu-sim, but a guest may
    // make some) counts as the rest, under no symbol.
    const uint32_t n = b ? b->instructions : size / 4;
    const int32_t f = b ? b->function : 0;
    const Category category = b ? b->category : kRest;
    p.clock += n;
    executed_ += n;
    // The scheduler's livelock note, made on the current process's state
    // itself: this runs at every block.
    if (category == kRuntime)
        p.spin += n;
    else
        p.spin = 0;
    current_function_ = f;
    if (!counting_) return;  // time goes on, and the bound; the figures do not
    ProcessFigures &c = *counts_;
    FunctionCounts &fc = c.per_function[static_cast<size_t>(f)];
    fc.instructions += n;
    c.counts.instructions[category] += n;
    if (b) {
        fc.loads += b->loads;
        fc.stores += b->stores;
        c.counts.loads += b->loads;
        c.counts.stores += b->stores;
    }
}

// With --bare and a bound: the instructions, and nothing else.
void Machine::OnCountedBlock(uc_engine *, uint64_t address, uint32_t size, void *self) {
    Machine &m = *static_cast<Machine *>(self);
    if (m.executed_ >= m.max_instructions_) return m.StopAt(Stop::kLimit, static_cast<uint32_t>(address));
    m.executed_ += size / 4;
}

// Services only, for measuring the engine's ceiling (--bare): one code
// hook per entry point and nothing else.
void Machine::OnServiceEntry(uc_engine *, uint64_t address, uint32_t, void *self) {
    Machine &m = *static_cast<Machine *>(self);
    const int32_t service = m.services_.At(static_cast<uint32_t>(address));
    if (service >= 0) {
        m.stopped_service_ = service;
        m.StopAt(Stop::kService, static_cast<uint32_t>(address));
    } else if (address == kReturnTrap) {
        m.StopAt(Stop::kReturned, static_cast<uint32_t>(address));
    }
}

// Every load and store of the guest, with a cache: its cost goes on the
// processor's clock.
void Machine::OnAccess(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *self) {
    Machine &m = *static_cast<Machine *>(self);
    if (!m.counting_) return;
    const AccessCost cost =
        m.caches_->Access(m.current_, m.state_->clock, static_cast<uint32_t>(address), static_cast<uint32_t>(size),
                         type == UC_MEM_WRITE, m.counts_->cache[m.phases_.of[static_cast<size_t>(m.current_function_)]]);
    m.state_->clock += cost.cycles;
    if (m.caches_->exhausted()) uc_emu_stop(m.engine_.uc);  // the run loop ends the run with the cause
}

void Machine::OnInterrupt(uc_engine *, uint32_t intno, void *self) {
    Machine &m = *static_cast<Machine *>(self);
    if (intno == 17) return m.StopAt(Stop::kSyscall, 0);  // carried out outside the engine
    if (m.stop_ == Stop::kFault) return;  // the access that failed said what it was
    // The engine's numbers for the CPU's exceptions.
    const char *kind;
    switch (intno) {
        case 12: kind = "an unaligned load or fetch (address error)"; break;
        case 13: kind = "an unaligned store (address error)"; break;
        case 18: kind = "a break instruction"; break;
        case 20: kind = "a reserved instruction"; break;
        case 21: kind = "an integer overflow"; break;
        case 22: kind = "a trap instruction"; break;
        case 23: kind = "a floating-point exception"; break;
        case 26: kind = "a fetch or load from unmapped memory (a jump through a bad pointer?)"; break;
        case 27: kind = "a store to unmapped memory"; break;
        default: kind = "an exception"; break;
    }
    m.fault_ = {false, false, false, intno, kind};
    m.StopAt(Stop::kFault, 0);
}

bool Machine::OnBadAccess(uc_engine *, uc_mem_type type, uint64_t address, int, int64_t, void *self) {
    Machine &m = *static_cast<Machine *>(self);
    const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
    const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    m.fault_ = {true, fetch, write, static_cast<uint32_t>(address),
                fetch ? "an instruction fetch from" : write ? "a store to" : "a load from",
                type == UC_MEM_WRITE_PROT || type == UC_MEM_FETCH_PROT || type == UC_MEM_READ_PROT};
    m.stop_ = Stop::kFault;
    return false;
}

[[noreturn]] void Machine::ThrowFault(uc_err err) const {
    const uint32_t pc = Reg(UC_MIPS_REG_PC), ra = Reg(UC_MIPS_REG_RA);
    const std::string who = Process(current_);
    if (stop_ == Stop::kFault && fault_.memory) {
        const int32_t owner = memory_->GuardOwner(fault_.address);
        if (owner == current_ && !fault_.fetch)  // a jump there is no overflow
            throw SimError(who + ": stack overflow (" + (fault_.write ? "a store to" : "a load from") +
                           " its guard page at " + Hex(fault_.address) + ", pc " + Hex(pc) + ", " + Where(pc) + ")");
        if (fault_.fetch)
            throw SimError(who + ": a jump to unmapped address " + Hex(fault_.address) + " (ra " + Hex(ra) + ", " +
                           Where(ra) + ")" +
                           (owner >= 0 ? " (the guard page of " + Process(owner) + "'s stack)" : std::string()));
        throw SimError(who + ": memory fault at pc " + Hex(pc) + " (" + Where(pc) + "): " + fault_.kind +
                       (fault_.prot ? " read-only address " : " unmapped address ") + Hex(fault_.address) +
                       (owner >= 0 ? " (the guard page of " + Process(owner) + "'s stack)" : std::string()));
    }
    // The engine does not say where an exception was taken; the return
    // address tells the function it happened in or was called from.
    if (stop_ == Stop::kFault)
        throw SimError(who + ": " + fault_.kind + " (exception " + std::to_string(fault_.address) + "; ra " + Hex(ra) +
                       ", " + Where(ra) + ")");
    throw SimError(who + ": the engine stopped at pc " + Hex(pc) + " (" + Where(pc) + "): " + uc_strerror(err));
}

// --- processes -----------------------------------------------------------

int32_t Machine::Spawn(uint32_t entry, uint32_t arg) {
    const uint64_t clock = state_->clock;
    const int32_t id = scheduler_.Add(clock);
    state_ = &scheduler_[current_];  // the table may have moved
    NewFigures();
    counts_ = &figures_[static_cast<size_t>(current_)];
    figures_.back().stretch_start = clock;
    const TlsTemplate &tls = image_.tls();
    const uint32_t align = std::max<uint32_t>(tls.align, 8);
    const uint32_t area_bytes = kThreadRecord + tls.memsz + align + kGuestPage;
    const std::optional<GuestMemory::Slot> slot = memory_->AllocateSlot(id, area_bytes);
    if (!slot) throw SimError("no guest memory left for a process's stack or thread area");
    // A fresh thread area (the slot comes zeroed), the TLS image copied to
    // its place.
    const uint32_t block = (slot->area + kThreadRecord + align - 1) & ~(align - 1);
    if (tls.filesz) {
        std::vector<uint8_t> init(tls.filesz);
        if (!memory_->Read(tls.vaddr, init.data(), init.size()) || !memory_->Write(block, init.data(), init.size()))
            throw SimError("the image's thread-local data cannot be copied");
    }
    // The child's registers, made on the engine between the parent's save
    // and its restore: all zero but the entry's.
    contexts_.push_back(nullptr);
    uc_context_alloc(engine_.uc, &contexts_.back());
    uc_context_save(engine_.uc, contexts_[static_cast<size_t>(current_)]);
    for (int r = UC_MIPS_REG_0; r <= UC_MIPS_REG_31; ++r) SetReg(r, 0);
    SetReg(UC_MIPS_REG_SP, slot->stack_hi - 64);
    SetReg(UC_MIPS_REG_A0, arg);
    SetReg(UC_MIPS_REG_T9, entry);  // position-independent code finds gp from t9
    SetReg(UC_MIPS_REG_RA, kReturnTrap);
    SetReg(UC_MIPS_REG_PC, entry);
    SetReg(UC_MIPS_REG_CP0_USERLOCAL, block + kTlsOffset);
    uc_context_save(engine_.uc, contexts_.back());
    uc_context_restore(engine_.uc, contexts_[static_cast<size_t>(current_)]);
    return id;
}

void Machine::Wait() {
    // The result comes now, or from DeliverWaits once a process has ended.
    SetReg(UC_MIPS_REG_PC, Reg(UC_MIPS_REG_RA));
    // A wait switches even when it returns at once: the pick goes by the
    // clock that the wait may have moved on.
    int32_t ended = -1;
    if (scheduler_.Wait(current_, &ended)) SetReg(UC_MIPS_REG_V0, static_cast<uint32_t>(ended));
    RequestSwitch();
}

void Machine::Suspend(int32_t id) {
    if (!IsLive(id)) return;
    scheduler_.Suspend(id, current_);
    if (id == current_ && scheduler_[id].suspended) RequestSwitch();
}

void Machine::Resume(int32_t id) {
    if (IsLive(id)) scheduler_.Resume(id, current_);
}

void Machine::EndProcess(int32_t id) {
    scheduler_.End(id);
    if (id > 0) memory_->ReleaseSlot(id);
    if (id == current_) RequestSwitch();
}

void Machine::DeliverWaits() {
    for (const WaitResult &w : scheduler_.EndWaits())
        SetRegOf(w.waiter, UC_MIPS_REG_V0, static_cast<uint32_t>(w.ended));
}

void Machine::RequestSwitch() { switch_requested_ = true; }

void Machine::EndRun(int status) {
    run_over_ = true;
    exit_status_ = status;
}

void Machine::StopCounting() {
    counting_ = false;
    for (size_t k = 0; k < figures_.size(); ++k) {
        figures_[k].stretch_end = scheduler_[static_cast<int32_t>(k)].clock;
        figures_[k].ended_stretch = true;
    }
}

void Machine::MarkStretch() {
    if (caches_) caches_->Forget();  // it holds pointers into the counts cleared here
    for (size_t k = 0; k < figures_.size(); ++k) figures_[k].Clear(scheduler_[static_cast<int32_t>(k)].clock);
}

void Machine::CacheWord(uint32_t address, bool store) {
    if (!caches_ || !counting_) return;
    state_->clock += caches_->Access(current_, state_->clock, address, 4, store, counts_->cache[0]).cycles;
}

// --- the run -------------------------------------------------------------

// Picks the next process and puts it on the engine; pc_now is where the
// current one goes on, *pc where the next one does.
void Machine::Switch(uint32_t pc_now, uint32_t *pc) {
    DeliverWaits();
    // Every runnable process must have spun that long, so the scan over
    // all of them is made only when the current one has (or cannot run).
    const bool maybe_livelocked = !state_->runnable() || state_->spin >= options_.livelock_cycles;
    if (!options_.bare && maybe_livelocked && scheduler_.Livelocked(options_.livelock_cycles))
        throw SimError("no process has executed outside the run-time for " + std::to_string(options_.livelock_cycles) +
                       " cycles: every runnable process only spins or yields (a deadlock?)" +
                       scheduler_.BlockedReport());
    int32_t next = -1;
    switch (scheduler_.Pick(current_, &next)) {
        case Scheduler::Next::kRun: break;
        case Scheduler::Next::kAllEnded: EndRun(0); return;
        case Scheduler::Next::kAllBlocked: throw SimError("every process is blocked" + scheduler_.BlockedReport());
    }
    if (next == current_) {
        *pc = pc_now;
        return;
    }
    SetReg(UC_MIPS_REG_PC, pc_now);
    uc_context_save(engine_.uc, contexts_[static_cast<size_t>(current_)]);
    uc_context_restore(engine_.uc, contexts_[static_cast<size_t>(next)]);
    current_ = next;
    state_ = &scheduler_[current_];
    counts_ = &figures_[static_cast<size_t>(current_)];
    *pc = Reg(UC_MIPS_REG_PC);
}

int Machine::Run() {
    uint32_t pc = image_.entry();
    while (!run_over_) {
        stop_ = Stop::kNone;
        switch_requested_ = false;
        switched_in_ = state_->clock;
        const uc_err err = uc_emu_start(engine_.uc, pc, 0, 0, 0);
        if (caches_ && caches_->exhausted()) throw SimError(caches_->Exhausted());
        if (stop_ == Stop::kFault || (err != UC_ERR_OK && stop_ == Stop::kNone)) ThrowFault(err);
        uint32_t pc_now = pc;
        switch (stop_) {
            case Stop::kService:
                SetReg(UC_MIPS_REG_PC, stop_address_);
                services_.CarryOut(*this, stopped_service_);
                pc_now = Reg(UC_MIPS_REG_PC);
                break;
            case Stop::kSyscall:
                linux_.Call(*this);
                pc_now = Reg(UC_MIPS_REG_PC);
                break;
            case Stop::kReturned: EndProcess(current_); break;
            case Stop::kQuantum: pc_now = stop_address_; switch_requested_ = true; break;
            case Stop::kLimit:
                throw SimError("more than " + std::to_string(options_.max_instructions) +
                               " instructions executed (--max-instructions): stopped");
            case Stop::kNone:
                // The engine stops by itself only where it was told to end,
                // at address 0: a call through a null pointer.
                throw SimError(Process(current_) + ": a jump to address 0 (from ra " + Hex(Reg(UC_MIPS_REG_RA)) +
                               ", " + Where(Reg(UC_MIPS_REG_RA)) + ")");
            case Stop::kFault: break;
        }
        if (run_over_) break;
        if (!switch_requested_) {
            pc = pc_now;
            continue;
        }
        Switch(pc_now, &pc);
    }
    if (caches_ && caches_->exhausted()) throw SimError(caches_->Exhausted());  // by a service's last access
    return exit_status_;
}

ReportInput Machine::Report() const {
    ReportInput in;
    in.functions = &image_.functions();
    in.phases = &phases_;
    in.service_names = Services::Names();
    for (size_t k = 0; k < figures_.size(); ++k) {
        const ProcessFigures &f = figures_[k];
        const uint64_t end = f.ended_stretch ? f.stretch_end : scheduler_[static_cast<int32_t>(k)].clock;
        in.processes.push_back({static_cast<int32_t>(k), &f, (end - f.stretch_start) / options_.mhz});
    }
    in.quantum = options_.quantum;
    in.mhz = options_.mhz;
    in.memory = caches_ ? &caches_->config() : nullptr;
    return in;
}
