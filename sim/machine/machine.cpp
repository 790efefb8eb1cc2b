// zavi-sim: the machine's run loop and its hooks. The next process to run
// is the scheduler's pick, the runnable one whose clock is furthest behind,
// so that the processes take turns in the order of their own simulated
// time: round-robin when all of them run, and a process that spins on a
// word runs only while it is behind the others, as it would on a processor
// of its own. A process is switched out at a yield, at a wait and after a
// quantum of its cycles (its instructions, and its misses' cycles with
// --miss-cycles), always at the start of a block.
#include "machine/machine.h"

#include <inttypes.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <new>

#include "support/error.h"
#include "support/host_memory.h"
#include "guest/initial_stack.h"

namespace {

constexpr uint32_t kTlsOffset = 0x7000;     // MIPS: tp lies this far past the start of the TLS block
constexpr uint32_t kThreadRecord = 0x8000;  // glibc's thread record and control block, below the TLS block

std::string Process(int32_t id) { return "process " + std::to_string(id); }

// The host memory a run takes besides the memory model and what the engine and the guest's memory reserve
// (the text's tables, the profile of each process, the timeline's events), left out of the model's room.
constexpr uint64_t kRestOfTheRun = uint64_t{64} << 20;

}  // namespace

Machine::Engine::Engine() {
    if (uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS32 | UC_MODE_BIG_ENDIAN), &uc) != UC_ERR_OK)
        throw SimError("the engine cannot be started");
}

// The engine and the guest's memory come first, so that the memory model's room is what they leave.
Machine::Machine(const SimOptions &options, ElfImage image, const std::vector<std::string> &env)
    : options_(options),
      image_(std::move(image)),
      memory_(std::make_unique<GuestMemory>(engine_.uc, options_.memory_limit)),
      services_(image_, env),
      phases_(Phases::Of(image_.functions())),
      caches_([&]() -> std::optional<MemorySystem> {
          if (!options.machine.memory.cached()) return std::nullopt;
          const uint64_t left = AddressSpaceLeft();
          const uint64_t room = left == UINT64_MAX ? left : left - std::min(left, kRestOfTheRun);
          return std::optional<MemorySystem>(std::in_place, options.machine.memory, phases_.names.size(), room);
      }()),
      processors_({Caches(), options.machine.timed_core(), &phases_.of}),
      scheduler_(!options.bare, processors_) {
    refusal_.reserve(256);  // OutOfMemory's room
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
    text_ = std::make_unique<TextTable>(image_, [this](uint32_t address) { return services_.At(address); },
                                        options_.machine.timed_core());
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
    running_ = &NewProcess(0);
}

// The next process's processor, its clock at `clock`; it counts unless the program has asked for the end.
Processor &Machine::NewProcess(uint64_t clock) {
    const int32_t cache_index = NewCacheIndex();
    uc_context *context = nullptr;
    Check(uc_context_alloc(engine_.uc, &context), "a process's registers");
    const bool counting = !running_ || running_->counting();
    scheduler_.Add();
    return processors_.Add(clock, context,
                           ProcessFigures(image_.functions().size(), Services::kCount, phases_.names.size(),
                                          caches_.has_value()),
                           cache_index, counting);
}

// A new process's slot in the memory system (none without one). The memory system tells its processors apart
// by a bit each: past kMostProcessors, a new process takes the cache index (and the caches) of one that has ended, whose
// counts its figures keep.
int32_t Machine::NewCacheIndex() {
    if (!caches_) return -1;
    if (caches_->processors() < static_cast<size_t>(MemorySystem::kMostProcessors)) {
        caches_->AddProcessor();
        return static_cast<int32_t>(caches_->processors() - 1);
    }
    if (free_cache_owners_.empty())
        throw SimError(Join({"with a cache model at most ", std::to_string(MemorySystem::kMostProcessors),
                             " processes can be alive at once; this run starts a ",
                             std::to_string(MemorySystem::kMostProcessors + 1), "th"}));
    // The lowest cache index among the ended processes'.
    const auto lowest = std::min_element(free_cache_owners_.begin(), free_cache_owners_.end(),
                                         [this](int32_t a, int32_t b) {
                                             return processors_[a].cache_index() < processors_[b].cache_index();
                                         });
    Processor &old = processors_[*lowest];
    free_cache_owners_.erase(lowest);
    old.TakeCounts(Caches());
    caches_->ClearCounts(old.cache_index());
    return old.cache_index();
}

void Machine::Check(uc_err err, const char *what) const {
    if (err == UC_ERR_OK) [[likely]]
        return;
    std::string cause = std::string("the engine refused ") + what + ": " + uc_strerror(err);
    if (!in_engine_) throw SimError(cause);
    // A hook runs inside the engine, which an exception must not cross: the first refusal is kept, and the
    // engine stopped (a stop it refuses too leaves it to the next one), for the run loop to throw.
    if (refusal_.empty()) refusal_ = std::move(cause);
    uc_emu_stop(engine_.uc);
}

// In a hook, an allocation that failed: kept as a refusal, in the room reserved for one (a string that grew now
// might fail too).
void Machine::OutOfMemory(const char *what) const {
    if (refusal_.empty()) refusal_.append("out of host memory: ").append(what).append(" could not grow");
    uc_emu_stop(engine_.uc);
}

void Machine::InstallHooks() {
    uc_hook hook;
    const auto add = [&](int type, void *callback, uint64_t begin, uint64_t end) {
        Check(uc_hook_add(engine_.uc, &hook, type, callback, this, begin, end), "a hook");
    };
    if (options_.bare) {
        for (uint32_t at : services_.entries())
            if (at) add(UC_HOOK_CODE, reinterpret_cast<void *>(OnServiceEntry), at, at);
        add(UC_HOOK_CODE, reinterpret_cast<void *>(OnServiceEntry), kReturnTrap, kReturnTrap);
        // A bound asked for is kept with --bare too, by a block hook that
        // only counts.
        if (options_.max_instructions) add(UC_HOOK_BLOCK, reinterpret_cast<void *>(OnCountedBlock), 1, 0);
    } else {
        add(UC_HOOK_BLOCK, reinterpret_cast<void *>(OnBlock), 1, 0);
    }
    add(UC_HOOK_INTR, reinterpret_cast<void *>(OnInterrupt), 1, 0);
    if (caches_) add(UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(OnAccess), 1, 0);
    add(UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(OnBadAccess), 1, 0);
}

uint32_t Machine::Reg(int reg) const {
    uint32_t value = 0;
    Check(uc_reg_read(engine_.uc, reg, &value), "a register's read");
    return value;
}

void Machine::SetReg(int reg, uint32_t value) { Check(uc_reg_write(engine_.uc, reg, &value), "a register's write"); }

// The registers of a process are the engine's while it is the one that
// runs, its saved context otherwise.
void Machine::SetRegOf(int32_t id, int reg, uint32_t value) {
    if (id == current())
        SetReg(reg, value);
    else
        Check(uc_context_reg_write(processors_[id].context(), reg, &value), "a saved register's write");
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

void Machine::Note(const std::string &line) { fprintf(stderr, "zavi-sim: %s\n", line.c_str()); }

// The guest's memory for the calls: the guest memory's own answers.
bool Machine::Held(uint32_t address, uint64_t bytes, BufferUse use) const { return memory_->Held(address, bytes, use); }
bool Machine::Storable(uint32_t address, uint64_t bytes) const { return memory_->Storable(address, bytes); }
bool Machine::Read(uint32_t address, void *out, size_t bytes) const { return memory_->Read(address, out, bytes); }
bool Machine::Write(uint32_t address, const void *in, size_t bytes) { return memory_->Write(address, in, bytes); }
std::optional<uint32_t> Machine::Read32(uint32_t address) const { return memory_->Read32(address); }
bool Machine::Write32(uint32_t address, uint32_t value) { return memory_->Write32(address, value); }
uint32_t Machine::Brk(uint32_t wanted) { return memory_->Brk(wanted); }
int32_t Machine::Mmap(uint32_t address, uint32_t length, bool fixed, uint32_t prot, uint32_t *result) {
    return memory_->Mmap(address, length, fixed, result, prot);
}
int32_t Machine::Protect(uint32_t address, uint32_t length, uint32_t prot) {
    return memory_->Protect(address, length, prot);
}
int32_t Machine::Munmap(uint32_t address, uint32_t length) { return memory_->Munmap(address, length); }

// The guest's standard output and error are the simulator's own.
int32_t Machine::Output(int32_t fd, const void *bytes, size_t n) {
    if (fd != 1 && fd != 2) return kEBADF;
    for (size_t put = 0; put < n;) {
        const ssize_t w = write(fd, static_cast<const uint8_t *>(bytes) + put, n - put);
        if (w <= 0) return kEIO;
        put += static_cast<size_t>(w);
    }
    return 0;
}

// A service call, a yield and a memfence are figures like the others.
void Machine::CountService(int32_t service) {
    running_->Count([service](Counts &c) { ++c.calls[static_cast<size_t>(service)]; });
}
void Machine::CountYield() {
    running_->Count([](Counts &c) { ++c.yields; });
}
void Machine::CountMemfence() {
    running_->Count([](Counts &c) { ++c.memfences; });
}

// --- the hooks -----------------------------------------------------------

void Machine::StopAt(Stop why, uint32_t address) {
    stop_ = why;
    stop_address_ = address;
    StopEngine();
}

// Whether the block holds a word user code may not run: then the engine stops before the block runs, at
// that word.
bool Machine::StopAtPrivileged(uint32_t address, uint32_t size) {
    uint32_t words[kGuestPage / 4];  // a block lies within a page
    const uint32_t n = std::min<uint32_t>(size / 4, kGuestPage / 4);
    for (uint32_t k = 0; k < n; ++k) words[k] = memory_->Read32(address + 4 * k).value_or(0);
    const std::optional<uint32_t> at = TextTable::FirstPrivileged(address, {words, n});
    if (at) StopAt(Stop::kPrivileged, *at);
    return at.has_value();
}

// At the start of every block, before it runs.
void Machine::OnBlock(uc_engine *, uint64_t address, uint32_t size, void *self) {
    Machine &m = *static_cast<Machine *>(self);
    try {
        m.Block(static_cast<uint32_t>(address), size);
    } catch (const std::bad_alloc &) {
        m.OutOfMemory("the block hook's records (the text's figures, a loop's blocks)");
    }
}

void Machine::Block(uint32_t address, uint32_t size) {
    Processor &p = *running_;
    const BlockFigures *b = text_->Lookup(address, size);
    if (b && b->service >= 0) {
        if (b->service == TextTable::kPrivileged) {
            StopAtPrivileged(address, size);
            return;
        }
        stopped_service_ = b->service;
        return StopAt(Stop::kService, address);
    }
    if (!b) [[unlikely]] {
        if (address == kReturnTrap) return StopAt(Stop::kReturned, address);
        if (StopAtPrivileged(address, size)) return;  // code outside the text, looked at each time it runs
    }
    if (p.QuantumOver(options_.quantum)) return StopAt(Stop::kQuantum, address);
    if (executed_ >= max_instructions_) return StopAt(Stop::kLimit, address);
    if (options_.fast_forward && Loop(address, size, b)) {
        // The skipped iterations' effects, here in the hook (the engine reads the registers it runs on after
        // the hook returns); then this block starts the first iteration not skipped, as any block does.
        ApplySkip();
        if (p.QuantumOver(options_.quantum)) return StopAt(Stop::kQuantum, address);
        if (executed_ >= max_instructions_) return StopAt(Stop::kLimit, address);
    }
    // Code outside the image's text (none runs in lu-sim, but a guest may
    // make some) counts as the rest, under no symbol.
    if (trace_) [[unlikely]] {
        try {
            TraceBlock(address, b ? b->function : 0);
        } catch (const std::bad_alloc &) {
            return OutOfMemory("the timeline's events (--trace)");
        }
    }
    executed_ += p.Block(b, size);
}

// --- spins fast-forwarded -------------------------------------------------
//
// A loop is recorded from a block reached by a backward jump (its head)
// until the head comes again, as long as its blocks store nothing; a jump
// back into the recorded blocks makes the loop the part from there. At the
// head the analysis says how many iterations go as the recorded one; the
// skip takes as many of them as end before the quantum and the bound would
// stop the process, and the engine runs the rest. With --trace a loop's
// blocks must also lie in one function: the timeline's spans move at the
// blocks that change function (a spin through a kernel's entry and return is
// a call each iteration), and a skipped iteration runs no block.

namespace {
constexpr size_t kLoopBlocks = 16;     // longer loops are not recorded
constexpr uint8_t kLoopGiveUp = 8;     // analyses failed at a head before it is no longer tried
constexpr uint64_t kLeastSkip = 2;     // fewer are left to the engine

// Iterations of `per` cycles that fit before `room` runs out, when each one's last block starts `prefix`
// cycles into it: every block start must come before the end.
uint64_t Fit(uint64_t room, uint64_t prefix, uint64_t per) { return prefix >= room ? 0 : (room - prefix - 1) / per + 1; }
}  // namespace

bool Machine::Loop(uint32_t address, uint32_t size, const BlockFigures *figures) {
    const uint32_t previous = last_block_;
    last_block_ = address;
    if (!figures) {  // code outside the text: no loop of it is recorded
        loop_.on = false;
        return false;
    }
    const BlockFigures &b = *figures;
    if (loop_.on) {
        const auto at = std::find_if(loop_.blocks.begin(), loop_.blocks.end(),
                                     [address](const fast_forward::Block &k) { return k.address == address; });
        if (at != loop_.blocks.end()) {
            // An iteration is complete: of the whole record, or of a loop within it.
            const auto from = at - loop_.blocks.begin();
            loop_.blocks.erase(loop_.blocks.begin(), at);
            loop_.figures.erase(loop_.figures.begin(), loop_.figures.begin() + from);
            loop_.head = address;
            loop_.on = false;
            if (PlanSkip()) return true;
        } else if (b.stores == 0 && loop_.blocks.size() < kLoopBlocks &&
                   (!trace_ || b.function == loop_.figures.front().function)) {
            loop_.blocks.push_back({address, size});
            loop_.figures.push_back(b);
            return false;
        } else {
            loop_.on = false;
            LoopFailed();
        }
    }
    if (address <= previous && b.stores == 0 && b.loop_failures < kLoopGiveUp) {
        loop_.on = true;
        loop_.head = address;
        loop_.blocks.assign(1, {address, size});
        loop_.figures.assign(1, b);
    }
    return false;
}

void Machine::LoopFailed() {
    const BlockFigures *head = text_->Lookup(loop_.head, loop_.blocks.front().size);
    if (head && head->loop_failures < kLoopGiveUp) ++head->loop_failures;
}

bool Machine::PlanSkip() {
    // With a core, only from a state in which each block takes its cycles and a hit changes nothing: not a
    // failure of the loop's, which is tried again at its next iteration.
    const Processor &p = *running_;
    if (!p.Quiescent()) return false;
    fast_forward::Registers regs{};
    int ids[32];
    void *values[32];
    for (int r = 0; r < 32; ++r) {
        ids[r] = UC_MIPS_REG_0 + r;
        values[r] = &regs[static_cast<size_t>(r)];
    }
    Check(uc_reg_read_batch(engine_.uc, ids, values, 32), "a read of the registers");
    regs[0] = 0;
    const auto fetch = [this](uint32_t address, uint32_t *word) {
        const std::optional<uint32_t> w = memory_->Read32(address);
        if (w) *word = *w;
        return w.has_value();
    };
    const auto read = [this](uint32_t address, uint32_t bytes, uint32_t *value) {
        uint8_t b[4] = {};
        if (!memory_->Read(address, b, bytes)) return false;
        uint32_t v = 0;
        for (uint32_t k = 0; k < bytes; ++k) v = v << 8 | b[k];
        *value = v;
        return true;
    };
    std::optional<fast_forward::Plan> plan = fast_forward::Analyze(loop_.blocks, regs, fetch, read);
    if (!plan) {
        LoopFailed();
        return false;
    }
    const BlockFigures *head = text_->Lookup(loop_.head, loop_.blocks.front().size);
    if (head) head->loop_failures = 0;
    // One iteration's cost, block by block; with a cache its loads must be hits that change nothing.
    std::vector<uint64_t> mem(loop_.blocks.size(), 0);
    skip_.loads.clear();
    if (caches_) {
        for (const fast_forward::Load &l : plan->loads) {
            const BlockFigures &f = loop_.figures[l.block];
            skip_.loads.push_back({l.address, l.bytes, phases_.of[static_cast<size_t>(f.function)]});
            if (!p.has_core()) mem[l.block] += caches_->l1_cycles();  // a core hides a hit's latency
        }
        // Its first iteration's misses are behind it once it has run; a loop whose loads keep missing is
        // none to skip.
        if (!caches_->Repeatable(p.cache_index(), skip_.loads)) {
            LoopFailed();
            return false;
        }
    }
    uint64_t cycles = 0, instructions = 0;
    for (size_t k = 0; k < loop_.blocks.size(); ++k) {
        cycles += loop_.figures[k].cycles + mem[k];
        instructions += loop_.figures[k].instructions;
    }
    const uint64_t last_cycles = loop_.figures.back().cycles + mem.back();
    const uint64_t last_instructions = loop_.figures.back().instructions;
    const uint64_t times =
        std::min({plan->iterations, Fit(p.BlockTimeRoom(options_.quantum - p.quantum_used()), cycles - last_cycles, cycles),
                  Fit(max_instructions_ - executed_, instructions - last_instructions, instructions)});
    if (times < kLeastSkip) return false;
    skip_.plan = std::move(*plan);
    skip_.times = times;
    skip_.cycles = cycles;
    skip_.instructions = instructions;
    return true;
}

// The skipped iterations' effects, as the block hook and the memory hook
// would have made them one by one.
void Machine::ApplySkip() {
    const uint64_t k = skip_.times;
    running_->Skip(k, skip_.cycles, skip_.instructions, loop_.figures);
    executed_ += k * skip_.instructions;
    if (caches_) caches_->Repeat(running_->cache_index(), skip_.loads, k);
    for (int r = 1; r < 32; ++r)
        if (const uint32_t step = skip_.plan.step[static_cast<size_t>(r)])
            SetReg(UC_MIPS_REG_0 + r, Reg(UC_MIPS_REG_0 + r) + static_cast<uint32_t>(k * step));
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

// Every load and store of the guest, with a cache: the running processor's.
void Machine::OnAccess(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *self) {
    Machine &m = *static_cast<Machine *>(self);
    try {
        m.running_->Access(static_cast<uint32_t>(address), static_cast<uint32_t>(size), type == UC_MEM_WRITE);
    } catch (const std::bad_alloc &) {
        return m.OutOfMemory("the memory model (its directory, its records of lost lines and contended lines)");
    }
    if (m.caches_->exhausted()) m.StopEngine();  // the run loop ends the run with the cause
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
    const std::string who = Process(current());
    if (stop_ == Stop::kFault && fault_.memory) {
        const int32_t owner = memory_->GuardOwner(fault_.address);
        if (owner == current() && !fault_.fetch)  // a jump there is no overflow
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
    const uint64_t clock = running_->clock();
    const Processor &child = NewProcess(clock);
    const int32_t id = child.id();
    TellHorizon(id);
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
    Check(uc_context_save(engine_.uc, running_->context()), "a context's save");
    for (int r = UC_MIPS_REG_0; r <= UC_MIPS_REG_31; ++r) SetReg(r, 0);
    SetReg(UC_MIPS_REG_SP, slot->stack_hi - 64);
    SetReg(UC_MIPS_REG_A0, arg);
    SetReg(UC_MIPS_REG_T9, entry);  // position-independent code finds gp from t9
    SetReg(UC_MIPS_REG_RA, kReturnTrap);
    SetReg(UC_MIPS_REG_PC, entry);
    SetReg(UC_MIPS_REG_CP0_USERLOCAL, block + kTlsOffset);
    Check(uc_context_save(engine_.uc, child.context()), "a context's save");
    Check(uc_context_restore(engine_.uc, running_->context()), "a context's restore");
    if (trace_) {
        trace_->Start(id, clock);
        trace_->Instant(current(), "process", "spawn", clock, id);
    }
    return id;
}

void Machine::Wait() {
    // The result comes now, or from DeliverWaits once a process has ended.
    SetReg(UC_MIPS_REG_PC, Reg(UC_MIPS_REG_RA));
    // A wait switches even when it returns at once: the pick goes by the
    // clock that the wait may have moved on.
    int32_t ended = -1;
    if (scheduler_.Wait(current(), &ended)) {
        SetReg(UC_MIPS_REG_V0, static_cast<uint32_t>(ended));
        if (trace_) trace_->Joined(current(), ended, running_->clock());
    }
    RequestSwitch();
}

void Machine::Suspend(int32_t id) {
    if (!IsLive(id)) return;
    scheduler_.Suspend(id, current());
    TellHorizon(id);
    if (id == current() && scheduler_[id].suspended) RequestSwitch();
}

void Machine::Resume(int32_t id) {
    if (!IsLive(id)) return;
    scheduler_.Resume(id, current());
    TellHorizon(id);
}

void Machine::EndProcess(int32_t id) {
    const bool was_live = IsLive(id);
    scheduler_.End(id);
    if (was_live) TellHorizon(id);
    if (trace_) TraceEnd(id);
    if (id > 0) memory_->ReleaseSlot(id);
    // Its registers are not needed again, nor its table of every function: a process that has ended never runs.
    Processor &p = processors_[id];
    p.figures().Compact();
    if (was_live && p.cache_index() >= 0) free_cache_owners_.push_back(id);
    if (id != current()) Check(p.FreeContext(), "a context's release");
    if (id == current()) RequestSwitch();
}

void Machine::DeliverWaits() {
    for (const WaitResult &w : scheduler_.EndWaits()) {
        SetRegOf(w.waiter, UC_MIPS_REG_V0, static_cast<uint32_t>(w.ended));
        if (trace_) trace_->Joined(w.waiter, w.ended, processors_[w.waiter].clock());
    }
}

void Machine::RequestSwitch() { switch_requested_ = true; }

void Machine::EndRun(int status) {
    run_over_ = true;
    exit_status_ = status;
}

void Machine::StopCounting() {
    if (trace_) TraceStop();
    for (Processor &p : processors_) p.StopCounting(Caches());
}

void Machine::MarkStretch() {
    if (caches_) caches_->ClearCounts();
    for (Processor &p : processors_) p.ClearFigures();
}

void Machine::CacheWord(uint32_t address, bool store) { running_->ServiceWord(address, store); }

// --- the run -------------------------------------------------------------

// Picks the next process and puts it on the engine; pc_now is where the
// current one goes on, *pc where the next one does.
void Machine::Switch(uint32_t pc_now, uint32_t *pc) {
    DeliverWaits();
    // Every runnable process must have spun that long, so the scan over
    // all of them is made only when the current one has (or cannot run).
    const bool maybe_livelocked =
        !scheduler_[current()].runnable() || running_->spin() >= options_.livelock_cycles;
    if (!options_.bare && maybe_livelocked && scheduler_.Livelocked(options_.livelock_cycles))
        throw SimError("no process has executed outside the run-time for " + std::to_string(options_.livelock_cycles) +
                       " cycles: every runnable process only spins or yields (a deadlock?)" +
                       scheduler_.BlockedReport());
    int32_t next = -1;
    switch (scheduler_.Pick(current(), &next)) {
        case Scheduler::Next::kRun: break;
        case Scheduler::Next::kAllEnded: EndRun(0); return;
        case Scheduler::Next::kAllBlocked: throw SimError("every process is blocked" + scheduler_.BlockedReport());
    }
    processors_[next].SwitchIn();
    if (caches_ && caches_->fair_bandwidth()) TellHorizons();
    if (next == current()) {
        *pc = pc_now;
        return;
    }
    SetReg(UC_MIPS_REG_PC, pc_now);
    if (scheduler_[current()].ended)  // it never runs again: its registers go
        Check(running_->FreeContext(), "a context's release");
    else
        Check(uc_context_save(engine_.uc, running_->context()), "a context's save");
    running_ = &processors_[next];
    Check(uc_context_restore(engine_.uc, running_->context()), "a context's restore");
    *pc = Reg(UC_MIPS_REG_PC);
}

// Fair bandwidth: where each processor's process can next request, for the windows the running one takes room
// in: at every switch, and as a service changes whether a process can run. One that waits or is suspended
// requests nothing before another makes it runnable. A cache index is a live process's at most, so telling the
// live ones is telling every index that has a requester.
void Machine::TellHorizons() {
    for (int32_t slot = 0; slot < static_cast<int32_t>(caches_->processors()); ++slot)
        caches_->SetHorizon(slot, Bandwidth::kNever);
    for (const int32_t id : scheduler_.live()) TellHorizon(id);
}

void Machine::TellHorizon(int32_t id) {
    if (!caches_ || !caches_->fair_bandwidth()) return;
    const Processor &p = processors_[id];
    // An ended process's cache index may be a later one's by now: TellHorizons tells the later one after it.
    if (p.cache_index() >= 0)
        caches_->SetHorizon(p.cache_index(), scheduler_[id].runnable() ? p.clock() : Bandwidth::kNever);
}

int Machine::Run() {
    uint32_t pc = image_.entry();
    while (!run_over_) {
        stop_ = Stop::kNone;
        switch_requested_ = false;
        in_engine_ = true;
        const uc_err err = uc_emu_start(engine_.uc, pc, 0, 0, 0);
        in_engine_ = false;
        if (!refusal_.empty()) throw SimError(refusal_);
        loop_.on = false;  // a loop is recorded within one start of the engine
        last_block_ = 0;
        if (caches_ && caches_->exhausted()) throw SimError(caches_->Exhausted());
        if (stop_ == Stop::kFault || (err != UC_ERR_OK && stop_ == Stop::kNone)) ThrowFault(err);
        uint32_t pc_now = pc;
        switch (stop_) {
            case Stop::kService:
                running_->Drain();
                SetReg(UC_MIPS_REG_PC, stop_address_);
                if (trace_) TraceService(stopped_service_);
                services_.CarryOut(*this, stopped_service_);
                pc_now = Reg(UC_MIPS_REG_PC);
                break;
            case Stop::kSyscall:
                running_->Drain();
                linux_.Call(*this);
                pc_now = Reg(UC_MIPS_REG_PC);
                break;
            case Stop::kReturned:
                running_->Drain();
                EndProcess(current());
                break;
            case Stop::kQuantum: pc_now = stop_address_; switch_requested_ = true; break;
            case Stop::kLimit:
                throw SimError("more than " + std::to_string(options_.max_instructions) +
                               " instructions executed (--max-instructions): stopped");
            case Stop::kPrivileged:
                throw SimError(Process(current()) + ": a reserved instruction at pc " + Hex(stop_address_) + " (" +
                               Where(stop_address_) +
                               "): user code may not run coprocessor 0's instructions or cache (Linux: SIGILL)");
            case Stop::kNone: {
                // The engine stops by itself where it was told to end, at address 0 (a call through a null
                // pointer), or where something it carried out halted it.
                const uint32_t at = Reg(UC_MIPS_REG_PC), ra = Reg(UC_MIPS_REG_RA);
                if (at == 0)
                    throw SimError(Process(current()) + ": a jump to address 0 (from ra " + Hex(ra) + ", " + Where(ra) +
                                   ")");
                throw SimError(Process(current()) + ": the engine stopped by itself at pc " + Hex(at) + " (" +
                               Where(at) + ")");
            }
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

ReportInput Machine::Report() {
    ReportInput in;
    in.functions = &image_.functions();
    in.phases = &phases_;
    in.service_names = Services::Names();
    for (Processor &p : processors_) {
        p.TakeCounts(Caches());
        in.processes.push_back({p.id(), &p.figures(), p.stretch_cycles() / options_.mhz});
    }
    in.quantum = options_.quantum;
    in.mhz = options_.mhz;
    in.memory = caches_ ? &caches_->config() : nullptr;
    in.core = options_.machine.timed_core();
    return in;
}
