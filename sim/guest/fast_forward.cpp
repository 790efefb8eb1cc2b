// zavi-sim: the analysis of one iteration of a loop (see fast_forward.h).
// It runs the iteration twice in an interpreter of its own: once on the
// registers as they are, which gives each register's change over the
// iteration, and once on registers that are base + t * change for an
// iteration t, which proves the changes are the same in every iteration and
// gives each branch on an induction register as a function of t.
#include "guest/fast_forward.h"

#include <algorithm>

namespace fast_forward {

namespace {

// A register's value in iteration t: base + t * step, modulo 2^32; or not known in that form.
struct Value {
    uint32_t base = 0, step = 0;
    bool known = true;
    bool constant() const { return known && step == 0; }
};

constexpr Value kUnknown{0, 0, false};
Value Constant(uint32_t v) { return {v, 0, true}; }

enum class Test { kZero, kSign };  // "== 0", "< 0": what a branch on an induction register asks of a value

struct Condition {
    Test test;
    Value value;
};

// One iteration through the interpreter: false where it cannot follow the loop.
class Iteration {
public:
    Iteration(const std::vector<Block> &blocks, const FetchWord &fetch, const ReadMemory &read)
        : blocks_(blocks), fetch_(fetch), read_(read) {}

    bool Run(std::array<Value, 32> &regs);
    const std::vector<Condition> &conditions() const { return conditions_; }
    const std::vector<Load> &loads() const { return loads_; }

private:
    bool Execute(uint32_t word, std::array<Value, 32> &r, uint32_t block);
    // A branch or jump at pc: true with *taken and *target, false where it is none of the kinds followed.
    bool Branch(uint32_t pc, uint32_t word, const std::array<Value, 32> &r, bool *is_branch, bool *taken,
                uint32_t *target);
    static bool IsBranchOrJump(uint32_t word);

    const std::vector<Block> &blocks_;
    const FetchWord &fetch_;
    const ReadMemory &read_;
    std::vector<Condition> conditions_;
    std::vector<Load> loads_;
};

uint32_t Rs(uint32_t w) { return (w >> 21) & 31; }
uint32_t Rt(uint32_t w) { return (w >> 16) & 31; }
uint32_t Rd(uint32_t w) { return (w >> 11) & 31; }
uint32_t Sa(uint32_t w) { return (w >> 6) & 31; }
uint32_t SignedImmediate(uint32_t w) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w & 0xffff))); }

bool Iteration::IsBranchOrJump(uint32_t w) {
    const uint32_t op = w >> 26;
    if (op == 0) return (w & 63) == 8 || (w & 63) == 9;  // jr, jalr
    return op == 1 || op == 2 || op == 3 || (op >= 4 && op <= 7) || (op >= 20 && op <= 23) || op == 17 || op == 18;
}

bool Iteration::Branch(uint32_t pc, uint32_t w, const std::array<Value, 32> &r, bool *is_branch, bool *taken,
                       uint32_t *target) {
    const uint32_t op = w >> 26;
    *is_branch = false;
    if (!IsBranchOrJump(w)) return true;
    *is_branch = true;
    const uint32_t relative = pc + 4 + (SignedImmediate(w) << 2);
    // A test of a constant is decided now; of an induction register, it is kept as a condition on t.
    auto decide = [&](Test test, const Value &v, bool when_true) {
        if (!v.known) return false;
        const bool now = test == Test::kZero ? v.base == 0 : static_cast<int32_t>(v.base) < 0;
        if (v.step) conditions_.push_back({test, v});
        *taken = now == when_true;
        *target = relative;
        return true;
    };
    auto difference = [&](uint32_t a, uint32_t b) {
        const Value &x = r[a], &y = r[b];
        if (!x.known || !y.known) return kUnknown;
        return Value{x.base - y.base, x.step - y.step, true};
    };
    switch (op) {
        case 0:
            if ((w & 63) != 8 || !r[Rs(w)].constant()) return false;  // jr to a known place; jalr is a call
            *taken = true;
            *target = r[Rs(w)].base;
            return true;
        case 1:
            if (Rt(w) == 0) return decide(Test::kSign, r[Rs(w)], true);   // bltz
            if (Rt(w) == 1) return decide(Test::kSign, r[Rs(w)], false);  // bgez
            return false;  // the likely forms, the calls
        case 2:
            *taken = true;
            *target = ((pc + 4) & 0xf0000000u) | ((w & 0x03ffffffu) << 2);
            return true;
        case 4: return decide(Test::kZero, difference(Rs(w), Rt(w)), true);   // beq
        case 5: return decide(Test::kZero, difference(Rs(w), Rt(w)), false);  // bne
        case 6:
        case 7: {  // blez, bgtz: constants only
            const Value &v = r[Rs(w)];
            if (!v.constant()) return false;
            const bool le = static_cast<int32_t>(v.base) <= 0;
            *taken = op == 6 ? le : !le;
            *target = relative;
            return true;
        }
        default: return false;  // jal, the likely branches, the coprocessors' branches
    }
}

bool Iteration::Execute(uint32_t w, std::array<Value, 32> &r, uint32_t block) {
    const uint32_t op = w >> 26;
    const Value &s = r[Rs(w)], &t = r[Rt(w)];
    const uint32_t imm = w & 0xffff, simm = SignedImmediate(w);
    uint32_t dest = 0;
    Value out = kUnknown;
    // An operation the forms base + t * step do not pass through: its result is known only from constants.
    auto constant = [&](bool ok, uint32_t value) { out = ok ? Constant(value) : kUnknown; };
    if (op == 0) {
        dest = Rd(w);
        const uint32_t sa = Sa(w);
        switch (w & 63) {
            case 0:  // sll: a multiplication by 2^sa, which the form passes through
                if (Rs(w)) return false;
                out = t.known ? Value{t.base << sa, t.step << sa, true} : kUnknown;
                break;
            case 2:  // srl, rotr
                if (Rs(w) > 1) return false;
                constant(t.constant(), Rs(w) ? (t.base >> sa | t.base << ((32 - sa) & 31)) : t.base >> sa);
                break;
            case 3:
                if (Rs(w)) return false;
                constant(t.constant(), static_cast<uint32_t>(static_cast<int32_t>(t.base) >> sa));
                break;
            case 4:
            case 6:
            case 7: {  // sllv, srlv (rotrv), srav
                if (sa > (((w & 63) == 6) ? 1u : 0u)) return false;
                const uint32_t n = s.base & 31;
                uint32_t v = 0;
                if ((w & 63) == 4) v = t.base << n;
                else if ((w & 63) == 7) v = static_cast<uint32_t>(static_cast<int32_t>(t.base) >> n);
                else v = sa ? (t.base >> n | t.base << ((32 - n) & 31)) : t.base >> n;
                constant(s.constant() && t.constant(), v);
                break;
            }
            case 10:
            case 11:  // movz, movn: the choice must be known
                if (sa || !t.constant()) return false;
                out = ((t.base == 0) == ((w & 63) == 10)) ? s : r[dest];
                break;
            case 33:  // addu
                if (sa) return false;
                out = s.known && t.known ? Value{s.base + t.base, s.step + t.step, true} : kUnknown;
                break;
            case 35:  // subu
                if (sa) return false;
                out = s.known && t.known ? Value{s.base - t.base, s.step - t.step, true} : kUnknown;
                break;
            case 36:
            case 37:
            case 38:
            case 39:
            case 42:
            case 43: {
                if (sa) return false;
                const uint32_t f = w & 63;
                // or and xor with zero, as `move` is written, keep the form.
                if ((f == 37 || f == 38) && s.known && s.base == 0 && s.step == 0) { out = t; break; }
                if ((f == 37 || f == 38) && t.known && t.base == 0 && t.step == 0) { out = s; break; }
                uint32_t v = 0;
                switch (f) {
                    case 36: v = s.base & t.base; break;
                    case 37: v = s.base | t.base; break;
                    case 38: v = s.base ^ t.base; break;
                    case 39: v = ~(s.base | t.base); break;
                    case 42: v = static_cast<int32_t>(s.base) < static_cast<int32_t>(t.base); break;
                    default: v = s.base < t.base; break;
                }
                constant(s.constant() && t.constant(), v);
                break;
            }
            default: return false;
        }
    } else if (op == 9) {  // addiu
        dest = Rt(w);
        out = s.known ? Value{s.base + simm, s.step, true} : kUnknown;
    } else if (op >= 10 && op <= 15) {
        dest = Rt(w);
        switch (op) {
            case 10: constant(s.constant(), static_cast<int32_t>(s.base) < static_cast<int32_t>(simm)); break;
            case 11: constant(s.constant(), s.base < simm); break;
            case 12: constant(s.constant(), s.base & imm); break;
            case 13:
                if (imm == 0) out = s;
                else constant(s.constant(), s.base | imm);
                break;
            case 14:
                if (imm == 0) out = s;
                else constant(s.constant(), s.base ^ imm);
                break;
            default:
                if (Rs(w)) return false;
                out = Constant(imm << 16);
                break;
        }
    } else if (op == 32 || op == 33 || op == 35 || op == 36 || op == 37) {
        // A load at an address the same in every iteration: it reads the same value in each, since no one
        // else runs and the loop stores nothing.
        dest = Rt(w);
        if (!s.constant()) return false;
        const uint32_t address = s.base + simm;
        const uint32_t bytes = (op == 35) ? 4 : (op == 33 || op == 37) ? 2 : 1;
        if (address & (bytes - 1)) return false;  // the engine's address error, run for real
        uint32_t v = 0;
        if (!read_(address, bytes, &v)) return false;
        if (op == 32) v = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(v)));
        if (op == 33) v = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v)));
        loads_.push_back({address, bytes, block});
        out = Constant(v);
    } else {
        return false;  // stores, calls, the coprocessors, traps, hi/lo and the rest
    }
    if (dest) r[dest] = out;
    return true;
}

bool Iteration::Run(std::array<Value, 32> &r) {
    conditions_.clear();
    loads_.clear();
    uint32_t pc = blocks_.front().address;
    for (uint32_t b = 0; b < blocks_.size(); ++b) {
        const Block &block = blocks_[b];
        if (pc != block.address || block.size == 0 || (block.size & 3)) return false;
        const uint64_t end = uint64_t{block.address} + block.size;
        while (pc < end) {
            uint32_t w = 0;
            if (!fetch_(pc, &w)) return false;
            bool is_branch = false, taken = false;
            uint32_t target = 0;
            if (!Branch(pc, w, r, &is_branch, &taken, &target)) return false;
            if (!is_branch) {
                if (!Execute(w, r, b)) return false;
                pc += 4;
                continue;
            }
            // The delay slot runs after the test and ends the block.
            uint32_t slot = 0;
            if (uint64_t{pc} + 8 != end || !fetch_(pc + 4, &slot) || IsBranchOrJump(slot)) return false;
            if (!Execute(slot, r, b)) return false;
            pc = taken ? target : pc + 8;
            break;
        }
    }
    return pc == blocks_.front().address;
}

}  // namespace

uint64_t FirstChangeOfZero(uint32_t base, uint32_t step) {
    if (step == 0) return UINT64_MAX;
    if (base == 0) return 1;  // zero now, and step is not
    // base + t * step = 0 (mod 2^32): step = 2^z * odd; there is a t only where 2^z divides base.
    const int z = __builtin_ctz(step);
    if (base & ((uint32_t{1} << z) - 1)) return UINT64_MAX;
    const uint32_t odd = step >> z, b = base >> z;
    uint32_t inverse = odd;  // Newton's iteration for the inverse modulo 2^32: each step doubles the good bits
    for (int k = 0; k < 5; ++k) inverse *= 2 - odd * inverse;
    const uint64_t modulus = uint64_t{1} << (32 - z);
    return (uint64_t{0 - b * inverse}) & (modulus - 1);
}

uint64_t FirstChangeOfSign(uint32_t base, uint32_t step) {
    if (step == 0) return UINT64_MAX;
    constexpr uint64_t kHalf = uint64_t{1} << 31, kWhole = uint64_t{1} << 32;
    const uint64_t u = base;
    if (static_cast<int32_t>(step) > 0) {
        const uint64_t s = step, edge = u < kHalf ? kHalf : kWhole;  // up to the negatives, or round to 0
        return (edge - u + s - 1) / s;
    }
    const uint64_t d = uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(step)));
    return (u >= kHalf ? (u - kHalf) : u) / d + 1;  // down to the non-negatives, or below 0
}

std::optional<Plan> Analyze(const std::vector<Block> &blocks, const Registers &registers, const FetchWord &fetch,
                            const ReadMemory &read) {
    if (blocks.empty()) return std::nullopt;
    Iteration iteration(blocks, fetch, read);
    // Once as things are: each register's change over the iteration.
    std::array<Value, 32> now;
    for (size_t k = 0; k < 32; ++k) now[k] = Constant(registers[k]);
    now[0] = Constant(0);
    if (!iteration.Run(now)) return std::nullopt;
    Plan plan;
    for (size_t k = 1; k < 32; ++k) plan.step[k] = now[k].base - registers[k];
    // Once on base + t * change: the iteration must give back base + (t + 1) * change in every register.
    std::array<Value, 32> general;
    for (size_t k = 0; k < 32; ++k) general[k] = {registers[k], plan.step[k], true};
    general[0] = Constant(0);
    if (!iteration.Run(general)) return std::nullopt;
    for (size_t k = 1; k < 32; ++k) {
        const Value &v = general[k];
        if (!v.known || v.step != plan.step[k] || v.base != registers[k] + plan.step[k]) return std::nullopt;
    }
    plan.iterations = UINT64_MAX;
    for (const Condition &c : iteration.conditions())
        plan.iterations = std::min(plan.iterations, c.test == Test::kZero ? FirstChangeOfZero(c.value.base, c.value.step)
                                                                          : FirstChangeOfSign(c.value.base, c.value.step));
    plan.loads = iteration.loads();
    return plan;
}

}  // namespace fast_forward
