// zavi-sim: what each zavi_ service does under the simulator.
#include "services.h"

#include <stdlib.h>

#include <algorithm>

#include "error.h"
#include "machine.h"
#include "zavi.h"

namespace {

// Twins (zavi_memfence_ and the others) are aliases, at the same address;
// zavi_simulation_mark_id_ runs as it is and calls zavi_simulation_mark_id.
const char *const kNames[Services::kCount] = {
    "zavi_init", "zavi_spawn", "zavi_wait", "zavi_yield", "zavi_fetch_op", "zavi_unlock_op", "zavi_memfence",
    "zavi_self", "zavi_get_num_cpus", "zavi_suspend", "zavi_resume", "zavi_exit", "zavi_finish",
    "zavi_pseudoreset", "zavi_sysconf", "zavi_acquire", "zavi_release", "zavi_simulation_mark",
    "zavi_simulation_mark_id", "zavi_preevent", "zavi_postevent", "zavi_fast_sim_begin", "zavi_fast_sim_end",
};

// A variable that is set wins over the default even when it holds no number: strtol then gives 0,
// and "12x" gives 12. The default stands only for an unset variable.
int32_t EnvNumber(const char *name, int32_t otherwise) {
    const char *text = getenv(name);
    return text ? static_cast<int32_t>(strtol(text, nullptr, 10)) : otherwise;
}

}  // namespace

// A service whose symbol the image lacks keeps entry 0 and gets no pair in by_address_, so At
// never finds it.
Services::Services(const ElfImage &image) : entries_(kCount, 0) {
    for (int32_t s = 0; s < kCount; ++s)
        if (const uint32_t at = image.SymbolAddress(kNames[s])) {
            entries_[static_cast<size_t>(s)] = at;
            by_address_.push_back({at, s});
        }
    // At searches by halves and needs this order: by address, then by service number.
    std::sort(by_address_.begin(), by_address_.end());
    exit_ = image.SymbolAddress("exit");
}

// The probe's -1 sorts below every service number, so the search lands on the first pair at that
// address. If two services share one, the lower number answers; an address between two entries
// fails the equality test and gives -1.
int32_t Services::At(uint32_t address) const {
    auto it = std::lower_bound(by_address_.begin(), by_address_.end(), std::pair<uint32_t, int32_t>{address, -1});
    return it != by_address_.end() && it->first == address ? it->second : -1;
}

// The number is not checked: it must lie in 0 to kCount - 1, so At's -1 has to be sorted out
// first.
const char *Services::Name(int32_t service) { return kNames[service]; }
std::vector<const char *> Services::Names() { return std::vector<const char *>(kNames, kNames + kCount); }

// The end of the run that the program asked for: its own exit(status) runs
// next, so that it flushes what its C library still holds for standard
// output, as natively; the figures stop here.
void Services::EndThroughExit(Machine &machine, int32_t status) const {
    machine.StopCounting();
    // Without an exit in the image the run ends here, with the status cut to its low 8 bits: 256
    // becomes 0, -1 becomes 255.
    if (!exit_) return machine.EndRun(status & 0xff);
    machine.SetReg(UC_MIPS_REG_A0, static_cast<uint32_t>(status));
    // Position-independent MIPS code works out its global pointer from t9 on entry, so t9 must
    // hold the function's own address.
    machine.SetReg(UC_MIPS_REG_T9, exit_);
    machine.SetReg(UC_MIPS_REG_PC, exit_);
}

// One count serves all processes. With ZAVI_1=1 and ZAVI_2=3, mark 1 restarts the figures and mark
// 3 ends the run; with ZAVI_2 unset, mark2_ is -1 and no mark ends it.
void Services::Mark(Machine &machine) {
    if (mark_ == 0) {
        mark1_ = EnvNumber("ZAVI_1", 0);
        mark2_ = EnvNumber("ZAVI_2", -1);
    }
    machine.Note("process " + std::to_string(machine.current()) + ": mark " + std::to_string(mark_) +
                 " (stretch from mark " + std::to_string(mark1_) + " to mark " + std::to_string(mark2_) + ")");
    if (mark_ == mark1_) machine.MarkStretch();
    machine.Return(static_cast<uint32_t>(mark_));
    // Comes after Return, so that the pc set for exit is the last one written.
    if (mark_ == mark2_)
        EndThroughExit(machine, 0);
    else
        ++mark_;
}

void Services::CarryOut(Machine &machine, int32_t service) {
    const int32_t self = machine.current();
    // Counted before the work, so a call that throws or ends its process is counted too.
    ++machine.figures(self).counts.calls[static_cast<size_t>(service)];
    const uint32_t a0 = machine.Reg(UC_MIPS_REG_A0), a1 = machine.Reg(UC_MIPS_REG_A1),
                   a2 = machine.Reg(UC_MIPS_REG_A2);
    // The word of an atomic service: aligned, as the hardware's ll/sc
    // need it, and mapped.
    auto word = [&](uint32_t address, const char *name) {
        if (address & 3)
            throw SimError("process " + std::to_string(self) + ": an unaligned " + name + " at " + Hex(address) +
                           " (address error; called from " + machine.Where(machine.Reg(UC_MIPS_REG_RA)) + ")");
        const std::optional<uint32_t> value = machine.memory().Read32(address);
        if (!value)
            throw SimError("process " + std::to_string(self) + ": " + name + " on unmapped address " + Hex(address) +
                           " (called from " + machine.Where(machine.Reg(UC_MIPS_REG_RA)) + ")");
        return *value;
    };
    switch (service) {
        case kSpawn: machine.Return(static_cast<uint32_t>(machine.Spawn(a0, a1))); return;
        case kWait: machine.Wait(); return;
        case kYield:
            ++machine.figures(self).counts.yields;
            machine.Return(0);
            machine.RequestSwitch();
            return;
        case kFetchOp: {
            // The checks in word come first: a bad address throws before the cache or memory is
            // touched.
            const uint32_t old = word(a1, "zavi_fetch_op");
            // The operation counts as a load and then a store of the same word.
            machine.CacheWord(a1, false);
            machine.CacheWord(a1, true);
            uint32_t now = 0;
            switch (static_cast<int32_t>(a0)) {
                // Unsigned, so it wraps: 0xffffffff goes to 0, and the decrement takes 0 to
                // 0xffffffff. On a word of 5, this writes 6 and returns 5.
                case ZAVI_FETCH_INC: now = old + 1; break;
                case ZAVI_FETCH_DEC: now = old - 1; break;
                case ZAVI_FETCH_STORE: now = a2; break;
                default:
                    throw SimError("process " + std::to_string(self) + ": zavi_fetch_op with the unknown code " +
                                   std::to_string(static_cast<int32_t>(a0)));
            }
            machine.memory().Write32(a1, now);
            machine.Return(old);
            return;
        }
        case kUnlockOp:
            // Called for its checks alone; the old value is dropped.
            word(a0, "zavi_unlock_op");
            machine.CacheWord(a0, true);
            machine.memory().Write32(a0, a1);
            machine.Return(0);
            return;
        case kMemfence: ++machine.figures(self).counts.memfences; machine.Return(0); return;
        case kSelf: machine.Return(static_cast<uint32_t>(self)); return;
        case kGetNumCpus: machine.Return(static_cast<uint32_t>(machine.options().cpus)); return;
        case kSuspend: machine.Return(0); machine.Suspend(static_cast<int32_t>(a0)); return;
        case kResume: machine.Return(0); machine.Resume(static_cast<int32_t>(a0)); return;
        case kExit:
            // Main's exit is the program's (as on the host); another
            // process's ends that process alone.
            if (self == 0) return EndThroughExit(machine, static_cast<int32_t>(a0));
            // The status in a0 is dropped, and no result is set, since the caller does not go on.
            machine.EndProcess(self);
            return;
        // Unlike zavi_exit, this ends the whole run from whichever process calls it, with status
        // 0.
        case kFinish: EndThroughExit(machine, 0); return;
        case kMark: Mark(machine); return;
        default: machine.Return(0); return;  // init, pseudoreset, sysconf, hooks, marks with an id: counted
    }
}
