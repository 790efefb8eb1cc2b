// zavi-sim: a block's timing facts, by one pass over its words that follows
// what each integer register's value comes from.
#include "core/block_timing.h"

#include <array>

namespace {

struct Source {
    uint32_t regs = 0, loads = 0;
    Source operator|(const Source &o) const { return {regs | o.regs, loads | o.loads}; }
    bool operator==(const Source &) const = default;
};

constexpr uint32_t Field(uint32_t word, int shift) { return word >> shift & 31; }

}  // namespace

bool IsLoadWord(uint32_t word) {
    const uint32_t op = word >> 26;
    if (op == 0x13) return (word & 0x3f) <= 0x1 || (word & 0x3f) == 0x5;  // lwxc1, ldxc1, luxc1
    return (op >= 0x20 && op <= 0x26) || op == 0x30 || op == 0x31 || op == 0x35;
}

bool IsStoreWord(uint32_t word) {
    const uint32_t op = word >> 26;
    if (op == 0x13) return (word & 0x3f) == 0x8 || (word & 0x3f) == 0x9 || (word & 0x3f) == 0xd;
    return op == 0x28 || op == 0x29 || op == 0x2a || op == 0x2b || op == 0x2e || op == 0x38 || op == 0x39 ||
           op == 0x3d;
}

namespace {

// The integer register an instruction other than a load writes (-1: none), and the registers its value comes
// from (none for a link, hi/lo, a coprocessor's register).
struct Write {
    int reg = -1;
    uint32_t from[3] = {0, 0, 0};  // registers, 0 for none ($0 comes from nothing anyway)
};

Write IntegerWrite(uint32_t w) {
    const uint32_t op = w >> 26, rs = Field(w, 21), rt = Field(w, 16), rd = Field(w, 11), funct = w & 0x3f;
    const auto of = [](uint32_t reg, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0) {
        return Write{static_cast<int>(reg), {a, b, c}};
    };
    switch (op) {
        case 0x00:  // SPECIAL
            switch (funct) {
                case 0x00: case 0x02: case 0x03: return of(rd, rt);                  // sll, srl, sra
                case 0x04: case 0x06: case 0x07: return of(rd, rt, rs);              // sllv, srlv, srav
                case 0x01: return of(rd, rs, rd);                                    // movf, movt
                case 0x09: return of(rd);                                            // jalr: the link
                case 0x0a: case 0x0b: return of(rd, rs, rt, rd);                     // movz, movn
                case 0x10: case 0x12: return of(rd);                                 // mfhi, mflo
                default:
                    if ((funct >= 0x20 && funct <= 0x27) || funct == 0x2a || funct == 0x2b) return of(rd, rs, rt);
                    return {};
            }
        case 0x01:  // REGIMM: the branches that link
            return rt >= 0x10 && rt <= 0x13 ? of(31) : Write{};
        case 0x03: return of(31);  // jal
        case 0x08: case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x0e: return of(rt, rs);
        case 0x0f: return of(rt);  // lui
        case 0x11:  // COP1: moves out of the coprocessor
            return rs == 0x00 || rs == 0x02 || rs == 0x03 ? of(rt) : Write{};
        case 0x1c:  // SPECIAL2
            if (funct == 0x02) return of(rd, rs, rt);                 // mul
            if (funct == 0x20 || funct == 0x21) return of(rd, rs);    // clz, clo
            return {};
        case 0x1f:  // SPECIAL3
            if (funct == 0x00) return of(rt, rs);       // ext
            if (funct == 0x04) return of(rt, rs, rt);   // ins
            if (funct == 0x20) return of(rd, rt);       // wsbh, seb, seh
            if (funct == 0x3b) return of(rt);           // rdhwr
            return {};
        case 0x38: return of(rt);  // sc: its success
        default: return {};
    }
}

void CountFloatingPoint(uint32_t w, BlockTiming &t) {
    const uint32_t op = w >> 26, fmt = Field(w, 21), funct = w & 0x3f;
    if (op == 0x13 && funct >= 0x20) {  // madd, msub, nmadd, nmsub: one pass through the multiplier
        ++t.fp_multiply;
        return;
    }
    if (op != 0x11 || fmt < 0x10) return;  // moves and branches have no unit of their own
    if (funct == 0x00 || funct == 0x01) ++t.fp_add;
    else if (funct == 0x02) ++t.fp_multiply;
    else if (funct == 0x03 || funct == 0x04 || funct == 0x15 || funct == 0x16) ++t.fp_divide;  // div, sqrt, recip, rsqrt
}

}  // namespace

BlockTiming DecodeBlockTiming(std::span<const uint32_t> words) {
    BlockTiming t;
    std::array<Source, 32> source;
    for (uint32_t r = 1; r < 32; ++r) source[r] = {uint32_t{1} << r, 0};
    const auto bit = [](size_t k) { return k < 32 ? uint32_t{1} << k : 0u; };
    bool sync = false;
    for (const uint32_t w : words) {
        const uint32_t op = w >> 26, rs = Field(w, 21), rt = Field(w, 16);
        const bool load = IsLoadWord(w), store = IsStoreWord(w);
        if (!load && !store) {
            ++t.others;
            CountFloatingPoint(w, t);
            if (op == 0 && (w & 0x3f) == 0x0f) sync = true;
            const Write write = IntegerWrite(w);
            if (write.reg > 0) {
                Source s;
                for (const uint32_t from : write.from) s = s | source[from];
                source[static_cast<size_t>(write.reg)] = s;
            }
            continue;
        }
        // The address: base, plus the index of COP1X's indexed forms.
        Source address = source[rs];
        if (op == 0x13) address = address | source[rt];
        AccessTiming a;
        a.regs = address.regs;
        a.loads = address.loads;
        a.sync_before = sync;
        sync = false;
        a.fence = op == 0x30 || op == 0x38;
        if (op == 0x38) {  // sc: the engine's read first
            AccessTiming read = a;
            read.sc_read = true;
            t.accesses.push_back(read);
            a.sync_before = false;
        }
        a.store = store;
        const size_t k = t.accesses.size();
        t.accesses.push_back(a);
        if (load && (op <= 0x26 || op == 0x30) && op >= 0x20 && rt != 0) {  // an integer load writes rt (lwl and lwr merge into it)
            Source s{0, bit(k)};
            if (op == 0x22 || op == 0x26) s = s | source[rt];
            source[rt] = s;
        } else if (op == 0x38 && rt != 0) {
            source[rt] = {};
        }
    }
    t.sync_after = sync;
    for (uint32_t r = 1; r < 32; ++r) {
        const Source &s = source[r];
        if (s == Source{uint32_t{1} << r, 0}) continue;
        t.writes.push_back({static_cast<uint8_t>(r), s.regs, s.loads});
        t.written |= uint32_t{1} << r;
        t.write_regs |= s.regs;
        t.write_loads |= s.loads;
    }
    return t;
}
