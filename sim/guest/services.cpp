// zavi-sim: what each zavi_ service does under the simulator.
#include "guest/services.h"

#include <algorithm>
#include <string_view>

#include "guest/call_trace.h"
#include "support/error.h"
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

// The arguments each service takes, as the trace shows them (call_trace.h).
const char *const kArguments[Services::kCount] = {
    "", "pp", "", "d", "dpd", "pd", "p", "", "", "d", "d", "d", "", "", "", "p", "p", "", "d", "d", "d", "", "",
};

// The text of the first NAME=... in the environment, as getenv finds it;
// null where there is none.
const char *Variable(const std::vector<std::string> &env, std::string_view name) {
    for (const std::string &e : env)
        if (e.size() > name.size() && e[name.size()] == '=' && e.compare(0, name.size(), name) == 0)
            return e.c_str() + name.size() + 1;
    return nullptr;
}

}  // namespace

Services::Services(const ElfImage &image, const std::vector<std::string> &env)
    : entries_(kCount, 0), stretch_(zavi_stretch([&env](const char *name) { return Variable(env, name); })) {
    for (int32_t s = 0; s < kCount; ++s)
        if (const uint32_t at = image.SymbolAddress(kNames[s])) {
            entries_[static_cast<size_t>(s)] = at;
            by_address_.push_back({at, s});
        }
    std::sort(by_address_.begin(), by_address_.end());
    exit_ = image.SymbolAddress("exit");
}

std::vector<std::string> Services::GuestEnvironment(const char *const *host) {
    std::vector<std::string> env;
    for (const char *const *e = host; *e; ++e) {
        const std::string_view entry(*e);
        for (const std::string_view name : zavi_mark_variables)
            if (entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name)) env.push_back(*e);
    }
    return env;
}

int32_t Services::At(uint32_t address) const {
    auto it = std::lower_bound(by_address_.begin(), by_address_.end(), std::pair<uint32_t, int32_t>{address, -1});
    return it != by_address_.end() && it->first == address ? it->second : -1;
}

const char *Services::Name(int32_t service) { return kNames[service]; }
std::vector<const char *> Services::Names() { return std::vector<const char *>(kNames, kNames + kCount); }

// The end of the run that the program asked for: its own exit(status) runs
// next, so that it flushes what its C library still holds for standard
// output, as natively; the figures stop here.
void Services::EndThroughExit(GuestContext &context, int32_t status) const {
    context.StopCounting();
    if (!exit_) return context.EndRun(status & 0xff);
    context.SetReg(UC_MIPS_REG_A0, static_cast<uint32_t>(status));
    context.SetReg(UC_MIPS_REG_T9, exit_);
    context.SetReg(UC_MIPS_REG_PC, exit_);
}

// The mark's number, returned; none for the mark that ends the run.
std::optional<uint32_t> Services::Mark(GuestContext &context) {
    context.Note("process " + std::to_string(context.current()) + ": mark " + std::to_string(mark_) +
                 " (stretch from mark " + std::to_string(stretch_.first) + " to mark " +
                 std::to_string(stretch_.last) + ")");
    if (mark_ == stretch_.first) context.MarkStretch();
    context.Return(static_cast<uint32_t>(mark_));
    if (mark_ == stretch_.last) {
        EndThroughExit(context, 0);
        return std::nullopt;
    }
    return static_cast<uint32_t>(mark_++);
}

void Services::CarryOut(GuestContext &context, int32_t service) {
    const int32_t self = context.current();
    context.CountService(service);
    const uint32_t args[] = {context.Reg(UC_MIPS_REG_A0), context.Reg(UC_MIPS_REG_A1), context.Reg(UC_MIPS_REG_A2)};
    const std::optional<uint32_t> result = Perform(context, service);
    if (context.TracingCalls())
        context.Note(TraceLine(self, CallText(kNames[service], kArguments[service], args),
                               result ? ValueText('d', *result) : "?"));
}

std::optional<uint32_t> Services::Perform(GuestContext &context, int32_t service) {
    const int32_t self = context.current();
    const uint32_t a0 = context.Reg(UC_MIPS_REG_A0), a1 = context.Reg(UC_MIPS_REG_A1),
                   a2 = context.Reg(UC_MIPS_REG_A2);
    const auto give = [&context](uint32_t value) {
        context.Return(value);
        return std::optional<uint32_t>(value);
    };
    // The word of an atomic service: aligned, as the hardware's ll/sc
    // need it, mapped, and one a store may change (not the text's).
    auto word = [&](uint32_t address, const char *name) {
        const std::string who = "process " + std::to_string(self) + ": ";
        const std::string caller = context.Where(context.Reg(UC_MIPS_REG_RA));
        if (address & 3)
            throw SimError(who + "an unaligned " + name + " at " + Hex(address) + " (address error; called from " +
                           caller + ")");
        const std::optional<uint32_t> value = context.Read32(address);
        if (!value) throw SimError(who + name + " on unmapped address " + Hex(address) + " (called from " + caller + ")");
        if (!context.Storable(address, 4))
            throw SimError(who + name + ": a store to read-only address " + Hex(address) + " (called from " + caller +
                           ")");
        return *value;
    };
    switch (service) {
        case kSpawn: return give(static_cast<uint32_t>(context.Spawn(a0, a1)));
        case kWait: context.Wait(); return std::nullopt;  // its result may come later
        case kYield:
            context.CountYield();
            context.RequestSwitch();
            return give(0);
        case kFetchOp: {
            const uint32_t old = word(a1, "zavi_fetch_op");
            uint32_t now = 0;
            switch (static_cast<int32_t>(a0)) {
                case ZAVI_FETCH_INC: now = old + 1; break;
                case ZAVI_FETCH_DEC: now = old - 1; break;
                case ZAVI_FETCH_STORE: now = a2; break;
                default:
                    throw SimError("process " + std::to_string(self) + ": zavi_fetch_op with the unknown code " +
                                   std::to_string(static_cast<int32_t>(a0)));
            }
            context.CacheWord(a1, false);
            context.CacheWord(a1, true);
            context.Write32(a1, now);
            return give(old);
        }
        case kUnlockOp:
            word(a0, "zavi_unlock_op");
            context.CacheWord(a0, true);
            context.Write32(a0, a1);
            return give(0);
        case kMemfence: context.CountMemfence(); return give(0);
        case kSelf: return give(static_cast<uint32_t>(self));
        case kGetNumCpus: return give(static_cast<uint32_t>(context.guest_cpus()));
        case kSuspend: {
            const std::optional<uint32_t> result = give(0);
            context.Suspend(static_cast<int32_t>(a0));
            return result;
        }
        case kResume: {
            const std::optional<uint32_t> result = give(0);
            context.Resume(static_cast<int32_t>(a0));
            return result;
        }
        case kExit:
            // Main's exit is the program's (as on the host); another
            // process's ends that process alone.
            if (self == 0)
                EndThroughExit(context, static_cast<int32_t>(a0));
            else
                context.EndProcess(self);
            return std::nullopt;
        case kFinish: EndThroughExit(context, 0); return std::nullopt;
        case kMark: return Mark(context);
        default: return give(0);  // init, pseudoreset, sysconf, hooks, marks with an id: counted
    }
}
