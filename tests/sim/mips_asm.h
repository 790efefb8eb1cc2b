// Tests of zavi-sim: the encodings of the few MIPS32 instructions the tests
// write by hand (registers by number, immediates as the instruction holds
// them: a branch's offset in words from its delay slot).
#ifndef TESTS_SIM_MIPS_ASM_H
#define TESTS_SIM_MIPS_ASM_H

#include <stdint.h>

namespace mips {

// Builds 32-bit MIPS instruction words in constant expressions, taking operands in assembler order
// and moving them to their bit fields. Most helpers go through a shared packer for the immediate,
// register or double-precision layout; the jumps pack their own word. Immediates and jump targets
// are cut to their width, but register numbers and shift amounts are not, so one too large would
// run into the neighbouring field.
enum Reg : uint32_t { zero = 0, at = 1, v0 = 2, v1 = 3, a0 = 4, a1 = 5, a2 = 6, a3 = 7, t0 = 8, t1 = 9, t2 = 10,
                      t9 = 25, s0 = 16, s1 = 17, s2 = 18, gp = 28, sp = 29, ra = 31 };

// The mask keeps a negative immediate's sign bits out of the upper fields: -4 goes in as 0xfffc. A
// value wider than 16 bits loses its top silently.
constexpr uint32_t I(uint32_t op, uint32_t rs, uint32_t rt, int32_t imm) {
    return op << 26 | rs << 21 | rt << 16 | (static_cast<uint32_t>(imm) & 0xffff);
}
constexpr uint32_t R(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa, uint32_t funct) {
    return rs << 21 | rt << 16 | rd << 11 | sa << 6 | funct;
}

constexpr uint32_t nop = 0;
constexpr uint32_t kSyscall = 0x0000000c;
constexpr uint32_t addiu(Reg rt, Reg rs, int32_t imm) { return I(9, rs, rt, imm); }
// The immediate is the upper half itself, not the full constant: 0x12345678 takes lui with 0x1234,
// then ori with 0x5678, which the processor zero-extends.
constexpr uint32_t lui(Reg rt, uint32_t imm) { return I(15, 0, rt, static_cast<int32_t>(imm)); }
constexpr uint32_t ori(Reg rt, Reg rs, uint32_t imm) { return I(13, rs, rt, static_cast<int32_t>(imm)); }
constexpr uint32_t lw(Reg rt, int32_t offset, Reg base) { return I(35, base, rt, offset); }
constexpr uint32_t lbu(Reg rt, int32_t offset, Reg base) { return I(36, base, rt, offset); }
constexpr uint32_t sw(Reg rt, int32_t offset, Reg base) { return I(43, base, rt, offset); }
// An offset of -1 branches back to the branch itself, since counting starts at the delay slot.
constexpr uint32_t beq(Reg rs, Reg rt, int32_t words) { return I(4, rs, rt, words); }
constexpr uint32_t bne(Reg rs, Reg rt, int32_t words) { return I(5, rs, rt, words); }
// Shares opcode 1 with bgez; the rt field, 0 or 1, tells them apart.
constexpr uint32_t bltz(Reg rs, int32_t words) { return I(1, rs, 0, words); }
constexpr uint32_t bgez(Reg rs, int32_t words) { return I(1, rs, 1, words); }
constexpr uint32_t blez(Reg rs, int32_t words) { return I(6, rs, 0, words); }
constexpr uint32_t addu(Reg rd, Reg rs, Reg rt) { return R(rs, rt, rd, 0, 33); }
constexpr uint32_t subu(Reg rd, Reg rs, Reg rt) { return R(rs, rt, rd, 0, 35); }
// The underscore is needed because "or" is an operator token in C++.
constexpr uint32_t or_(Reg rd, Reg rs, Reg rt) { return R(rs, rt, rd, 0, 37); }
constexpr uint32_t slt(Reg rd, Reg rs, Reg rt) { return R(rs, rt, rd, 0, 42); }
constexpr uint32_t sll(Reg rd, Reg rt, uint32_t sa) { return R(0, rt, rd, sa, 0); }
constexpr uint32_t jr(Reg rs) { return R(rs, 0, 0, 0, 8); }
// Takes a byte address and stores its word index: 0x00400010 gives 0x0c100004. The top four
// address bits are dropped; the processor takes them from the delay slot's address.
constexpr uint32_t jal(uint32_t target) { return 3u << 26 | ((target >> 2) & 0x03ffffff); }
constexpr uint32_t j(uint32_t target) { return 2u << 26 | ((target >> 2) & 0x03ffffff); }
// The second 17 selects the double format.
constexpr uint32_t cop1_d(uint32_t funct, uint32_t fd, uint32_t fs, uint32_t ft) {
    return 17u << 26 | 17u << 21 | ft << 16 | fs << 11 | fd << 6 | funct;
}
constexpr uint32_t add_d(uint32_t fd, uint32_t fs, uint32_t ft) { return cop1_d(0, fd, fs, ft); }
constexpr uint32_t sub_d(uint32_t fd, uint32_t fs, uint32_t ft) { return cop1_d(1, fd, fs, ft); }
constexpr uint32_t mul_d(uint32_t fd, uint32_t fs, uint32_t ft) { return cop1_d(2, fd, fs, ft); }
constexpr uint32_t div_d(uint32_t fd, uint32_t fs, uint32_t ft) { return cop1_d(3, fd, fs, ft); }
constexpr uint32_t sqrt_d(uint32_t fd, uint32_t fs) { return cop1_d(4, fd, fs, 0); }
constexpr uint32_t mov_d(uint32_t fd, uint32_t fs) { return cop1_d(6, fd, fs, 0); }
constexpr uint32_t ldc1(uint32_t ft, int32_t offset, Reg base) { return I(0x35, base, ft, offset); }
constexpr uint32_t sdc1(uint32_t ft, int32_t offset, Reg base) { return I(0x3d, base, ft, offset); }
constexpr uint32_t ll(Reg rt, int32_t offset, Reg base) { return I(0x30, base, rt, offset); }
// Overwrites rt with 1 if the store succeeded, 0 if not.
constexpr uint32_t sc(Reg rt, int32_t offset, Reg base) { return I(0x38, base, rt, offset); }
constexpr uint32_t kSync = 0x0000000f;

}  // namespace mips

#endif
