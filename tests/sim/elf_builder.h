// Tests of zavi-sim: a tiny writer of 32-bit big-endian MIPS ELF images (the
// ELF header, program headers, each segment's bytes, a symbol table with
// its string table), for the image reader's tests and the fuzz target's
// seeds. What a test wants malformed it patches in the written bytes, at the
// offsets that Built gives.
#ifndef TESTS_SIM_ELF_BUILDER_H
#define TESTS_SIM_ELF_BUILDER_H

#include <elf.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace elf_builder {

struct Segment {
    uint32_t vaddr = 0;
    std::vector<uint8_t> bytes;  // its file bytes (filesz)
    uint32_t memsz = 0;          // 0: as many as its bytes
    uint32_t flags = PF_R | PF_X;
    uint32_t type = PT_LOAD;
};

struct Symbol {
    std::string name;
    uint32_t value = 0, size = 0;
    unsigned char type = STT_FUNC, bind = STB_GLOBAL;
};

// A symbol table's first entry (all zero) is written by the builder.
inline Symbol SourceFile(const std::string &name) { return {name, 0, 0, STT_FILE, STB_LOCAL}; }
inline Symbol LocalFunction(const std::string &name, uint32_t value, uint32_t size) {
    return {name, value, size, STT_FUNC, STB_LOCAL};
}

// Big-endian words of instructions, as a segment's bytes.
inline std::vector<uint8_t> Words(const std::vector<uint32_t> &words) {
    std::vector<uint8_t> out;
    for (const uint32_t w : words)
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(w >> shift));
    return out;
}

struct Built {
    std::vector<uint8_t> bytes;
    uint32_t phoff = 0, shoff = 0, symtab = 0, strtab = 0;  // file offsets
    std::vector<uint32_t> segment_offsets;                   // of each program header's bytes
    std::vector<uint32_t> name_offsets;                      // of each symbol's name in the string table

    uint32_t Phdr(size_t i) const { return phoff + static_cast<uint32_t>(i * sizeof(Elf32_Phdr)); }
    uint32_t Shdr(size_t i) const { return shoff + static_cast<uint32_t>(i * sizeof(Elf32_Shdr)); }
    uint32_t Sym(size_t i) const { return symtab + static_cast<uint32_t>((i + 1) * sizeof(Elf32_Sym)); }
    void Set32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.at(at + static_cast<size_t>(i)) = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
    uint32_t Get32(size_t at) const {
        return uint32_t{bytes.at(at)} << 24 | uint32_t{bytes.at(at + 1)} << 16 | uint32_t{bytes.at(at + 2)} << 8 |
               bytes.at(at + 3);
    }
    void Set16(size_t at, uint32_t v) {
        bytes.at(at) = static_cast<uint8_t>(v >> 8);
        bytes.at(at + 1) = static_cast<uint8_t>(v);
    }
};

struct Image {
    uint32_t entry = 0x400000;
    uint16_t type = ET_EXEC, machine = EM_MIPS;
    unsigned char elf_class = ELFCLASS32, data = ELFDATA2MSB;
    std::vector<Segment> segments;
    std::vector<Symbol> symbols;
    bool symbol_table = true;

    Built Build() const {
        Built out;
        std::vector<uint8_t> &b = out.bytes;
        b.resize(sizeof(Elf32_Ehdr));
        const auto align = [&b] {
            while (b.size() % 4) b.push_back(0);
        };
        const auto put32 = [&b](uint32_t v) {
            for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
        };
        out.phoff = static_cast<uint32_t>(b.size());
        b.resize(b.size() + segments.size() * sizeof(Elf32_Phdr));
        for (const Segment &s : segments) {
            align();
            out.segment_offsets.push_back(static_cast<uint32_t>(b.size()));
            b.insert(b.end(), s.bytes.begin(), s.bytes.end());
        }
        // The string table: a leading empty name, then each symbol's.
        align();
        out.strtab = static_cast<uint32_t>(b.size());
        b.push_back(0);
        for (const Symbol &s : symbols) {
            out.name_offsets.push_back(static_cast<uint32_t>(b.size()) - out.strtab);
            b.insert(b.end(), s.name.begin(), s.name.end());
            b.push_back(0);
        }
        const uint32_t strtab_size = static_cast<uint32_t>(b.size()) - out.strtab;
        align();
        out.symtab = static_cast<uint32_t>(b.size());
        b.resize(b.size() + sizeof(Elf32_Sym));
        for (size_t i = 0; i < symbols.size(); ++i) {
            const Symbol &s = symbols[i];
            put32(out.name_offsets[i]);
            put32(s.value);
            put32(s.size);
            b.push_back(static_cast<uint8_t>(ELF32_ST_INFO(s.bind, s.type)));
            b.push_back(0);
            b.push_back(s.type == STT_FILE ? 0xff : 0);  // SHN_ABS, or the text's section (1)
            b.push_back(s.type == STT_FILE ? 0xf1 : 1);
        }
        const uint32_t symtab_size = static_cast<uint32_t>(b.size()) - out.symtab;
        // Sections: the null one, the symbol table, its string table.
        align();
        out.shoff = static_cast<uint32_t>(b.size());
        b.resize(b.size() + 3 * sizeof(Elf32_Shdr));

        b[EI_MAG0] = ELFMAG0;
        b[EI_MAG1] = ELFMAG1;
        b[EI_MAG2] = ELFMAG2;
        b[EI_MAG3] = ELFMAG3;
        b[EI_CLASS] = elf_class;
        b[EI_DATA] = data;
        b[EI_VERSION] = EV_CURRENT;
        out.Set16(offsetof(Elf32_Ehdr, e_type), type);
        out.Set16(offsetof(Elf32_Ehdr, e_machine), machine);
        out.Set32(offsetof(Elf32_Ehdr, e_version), EV_CURRENT);
        out.Set32(offsetof(Elf32_Ehdr, e_entry), entry);
        out.Set32(offsetof(Elf32_Ehdr, e_phoff), out.phoff);
        out.Set32(offsetof(Elf32_Ehdr, e_shoff), out.shoff);
        out.Set16(offsetof(Elf32_Ehdr, e_ehsize), sizeof(Elf32_Ehdr));
        out.Set16(offsetof(Elf32_Ehdr, e_phentsize), sizeof(Elf32_Phdr));
        out.Set16(offsetof(Elf32_Ehdr, e_phnum), static_cast<uint32_t>(segments.size()));
        out.Set16(offsetof(Elf32_Ehdr, e_shentsize), sizeof(Elf32_Shdr));
        out.Set16(offsetof(Elf32_Ehdr, e_shnum), 3);
        for (size_t i = 0; i < segments.size(); ++i) {
            const Segment &s = segments[i];
            const uint32_t ph = out.Phdr(i);
            out.Set32(ph + offsetof(Elf32_Phdr, p_type), s.type);
            out.Set32(ph + offsetof(Elf32_Phdr, p_offset), out.segment_offsets[i]);
            out.Set32(ph + offsetof(Elf32_Phdr, p_vaddr), s.vaddr);
            out.Set32(ph + offsetof(Elf32_Phdr, p_paddr), s.vaddr);
            out.Set32(ph + offsetof(Elf32_Phdr, p_filesz), static_cast<uint32_t>(s.bytes.size()));
            out.Set32(ph + offsetof(Elf32_Phdr, p_memsz), s.memsz ? s.memsz : static_cast<uint32_t>(s.bytes.size()));
            out.Set32(ph + offsetof(Elf32_Phdr, p_flags), s.flags);
            out.Set32(ph + offsetof(Elf32_Phdr, p_align), s.type == PT_TLS ? 8 : 4096);
        }
        const uint32_t symtab_section = out.Shdr(1), strtab_section = out.Shdr(2);
        out.Set32(symtab_section + offsetof(Elf32_Shdr, sh_type), symbol_table ? SHT_SYMTAB : SHT_NULL);
        out.Set32(symtab_section + offsetof(Elf32_Shdr, sh_offset), out.symtab);
        out.Set32(symtab_section + offsetof(Elf32_Shdr, sh_size), symtab_size);
        out.Set32(symtab_section + offsetof(Elf32_Shdr, sh_link), 2);
        out.Set32(symtab_section + offsetof(Elf32_Shdr, sh_entsize), sizeof(Elf32_Sym));
        out.Set32(strtab_section + offsetof(Elf32_Shdr, sh_type), SHT_STRTAB);
        out.Set32(strtab_section + offsetof(Elf32_Shdr, sh_offset), out.strtab);
        out.Set32(strtab_section + offsetof(Elf32_Shdr, sh_size), strtab_size);
        return out;
    }
};

// A small good image: a text of eight words at 0x400000 (the entry at its
// start), data after it, a thread-local template, and functions.
inline Image Small() {
    Image image;
    image.segments.push_back({0x400000, Words({0x27bdffe0, 0x8fbf001c, 0xafbf0018, 0, 0xd7a00008, 0xf7a00010,
                                               0x4c820001, 0x03e00008}),
                              0, PF_R | PF_X, PT_LOAD});
    image.segments.push_back({0x410000, Words({1, 2, 3, 4}), 0x100, PF_R | PF_W, PT_LOAD});
    image.segments.push_back({0x410008, Words({3, 4}), 0x20, PF_R, PT_TLS});
    image.symbols = {{"main", 0x400000, 8}, {"_Z4bmodPKdS0_Pdiiii", 0x400008, 8}, SourceFile("kernels.cpp"),
                     LocalFunction("_ZN12_GLOBAL__N_14nestEv", 0x400010, 8), {"zavi_fetch_op", 0x400018, 8}};
    return image;
}

// A mangled name whose every parameter is a template of two copies of the
// one before: its demangled text doubles with each, 2^levels long in all.
inline std::string DoublingName(int levels) {
    const auto sub = [](int k) {  // the k-th substitution: S_, S0_, S1_, ... in base 36
        if (k == 0) return std::string("S_");
        std::string digits;
        for (int n = k - 1; ; n /= 36) {
            digits.insert(digits.begin(), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[n % 36]);
            if (n < 36) break;
        }
        return "S" + digits + "_";
    };
    std::string name = "_Z1f1A";  // A is substitution 0
    for (int k = 1; k <= levels; ++k) name += "S_I" + sub(k - 1) + sub(k - 1) + "E";
    return name;
}

}  // namespace elf_builder

#endif
