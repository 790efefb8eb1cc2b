// The zavi_ services, taken over at their entry points: a call (or a tail
// call) of one arrives at its first instruction with the arguments in
// a0-a3 and the return address in ra; the simulator carries it out, puts
// the result in v0 and goes on at ra. The native bodies never run.
#include <stdlib.h>

#include <unordered_map>

#include "sim.h"
#include "zavi.h"

namespace {

enum Service {
    kInit, kSpawn, kWait, kYield, kFetchOp, kUnlockOp, kMemfence, kSelf, kGetNumCpus, kSuspend, kResume,
    kExit, kFinish, kPseudoreset, kSysconf, kAcquire, kRelease, kMark, kMarkId, kPreevent, kPostevent,
    kFastSimBegin, kFastSimEnd, kServices
};
// Twins (zavi_memfence_ and the others) are aliases, at the same address;
// zavi_simulation_mark_id_ runs as it is and calls zavi_simulation_mark_id.
const char *const kNames[kServices] = {
    "zavi_init", "zavi_spawn", "zavi_wait", "zavi_yield", "zavi_fetch_op", "zavi_unlock_op", "zavi_memfence",
    "zavi_self", "zavi_get_num_cpus", "zavi_suspend", "zavi_resume", "zavi_exit", "zavi_finish",
    "zavi_pseudoreset", "zavi_sysconf", "zavi_acquire", "zavi_release", "zavi_simulation_mark",
    "zavi_simulation_mark_id", "zavi_preevent", "zavi_postevent", "zavi_fast_sim_begin", "zavi_fast_sim_end",
};

std::unordered_map<uint32_t, int32_t> entries;

// The numbered marks: the stretch from the mark named by ZAVI_1 to the
// mark named by ZAVI_2 (as natively, read at mark 0).
int32_t mark = 0, mark1 = 0, mark2 = -1;

int32_t EnvNumber(const char *name, int32_t otherwise) {
    const char *text = getenv(name);
    return text ? static_cast<int32_t>(strtol(text, nullptr, 10)) : otherwise;
}

// The end of the run that the program asked for: its own exit(status) runs
// next, so that it flushes what its C library still holds for standard
// output, as natively; the figures stop here.
void EndThroughExit(int32_t status) {
    StopCounting();
    const uint32_t exit_at = SymbolAddress("exit");
    if (!exit_at) return EndRun(status & 0xff);
    SetReg(UC_MIPS_REG_A0, static_cast<uint32_t>(status));
    SetReg(UC_MIPS_REG_T9, exit_at);
    SetReg(UC_MIPS_REG_PC, exit_at);
}

// The process that suspend or resume names, or null for no live one.
Process *Target(uint32_t id) {
    const int32_t k = static_cast<int32_t>(id);
    if (k < 0 || k >= static_cast<int32_t>(processes.size()) || processes[k].state == State::kEnded) return nullptr;
    return &processes[k];
}

void Return(uint32_t value) {
    SetReg(UC_MIPS_REG_V0, value);
    SetReg(UC_MIPS_REG_PC, Reg(UC_MIPS_REG_RA));
}

}  // namespace

void FindServices(void) {
    for (int32_t s = 0; s < kServices; ++s)
        if (const uint32_t at = SymbolAddress(kNames[s])) entries[at] = s;
}

int32_t ServiceAt(uint32_t address) {
    auto it = entries.find(address);
    return it == entries.end() ? -1 : it->second;
}

const char *ServiceName(int32_t service) { return kNames[service]; }
int32_t ServiceCount(void) { return kServices; }

void CarryOut(int32_t service) {
    Process &self = processes[current];
    ++self.counts.calls[service];
    const uint32_t a0 = Reg(UC_MIPS_REG_A0), a1 = Reg(UC_MIPS_REG_A1), a2 = Reg(UC_MIPS_REG_A2);
    switch (service) {
        case kSpawn: Return(static_cast<uint32_t>(Spawn(a0, a1))); return;
        case kWait: {
            // The result and the switch come from the scheduler; it sets
            // v0 when a started process has ended.
            SetReg(UC_MIPS_REG_PC, Reg(UC_MIPS_REG_RA));
            self.state = State::kWaiting;
            RequestSwitch();
            return;
        }
        case kYield:
            ++self.counts.yields;
            Return(0);
            RequestSwitch();
            return;
        case kFetchOp: {
            CacheService(a1, false);
            CacheService(a1, true);
            const uint32_t old = Read32(a1);
            switch (static_cast<int32_t>(a0)) {
                case ZAVI_FETCH_INC: Write32(a1, old + 1); break;
                case ZAVI_FETCH_DEC: Write32(a1, old - 1); break;
                case ZAVI_FETCH_STORE: Write32(a1, a2); break;
                default: Fail("process %d: zavi_fetch_op with the unknown code %d", self.id, static_cast<int32_t>(a0));
            }
            Return(old);
            return;
        }
        case kUnlockOp: CacheService(a0, true); Write32(a0, a1); Return(0); return;
        case kMemfence: ++self.counts.memfences; Return(0); return;
        case kSelf: Return(static_cast<uint32_t>(self.id)); return;
        case kGetNumCpus: Return(static_cast<uint32_t>(options.cpus)); return;
        case kSuspend: {
            Return(0);
            Process *target = Target(a0);
            if (!target) return;
            if (target->resumes > 0) {
                --target->resumes;
            } else {
                target->state = State::kSuspended;
                if (target->id == self.id) RequestSwitch();
            }
            return;
        }
        case kResume: {
            Return(0);
            Process *target = Target(a0);
            if (!target) return;
            if (target->state == State::kSuspended) {
                target->state = State::kRunnable;
                target->clock = std::max(target->clock, self.clock);
            } else {
                ++target->resumes;
            }
            return;
        }
        case kExit:
            // Main's exit is the program's (as on the host); another
            // process's ends that process alone.
            if (self.id == 0) return EndThroughExit(static_cast<int32_t>(a0));
            EndProcess(self.id);
            return;
        case kFinish: EndThroughExit(0); return;
        case kMark: {
            if (mark == 0) {
                mark1 = EnvNumber("ZAVI_1", 0);
                mark2 = EnvNumber("ZAVI_2", -1);
            }
            Note("process %d: mark %d (stretch from mark %d to mark %d)", self.id, mark, mark1, mark2);
            if (mark == mark1) MarkStretch();
            Return(static_cast<uint32_t>(mark));
            if (mark == mark2)
                EndThroughExit(0);
            else
                ++mark;
            return;
        }
        default: Return(0); return;  // init, pseudoreset, sysconf, hooks, marks with an id: counted
    }
}
