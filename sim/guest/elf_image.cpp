// zavi-sim: the ELF reader. Every header is copied out of the file's bytes
// after a bounds check and its fields swapped from big-endian; the image is
// refused, with the cause, where the simulator could not load it whole and
// safely (segments out of the file or of the guest's image space, no
// entry in the text, symbols out of their tables).
#include "guest/elf_image.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <tuple>

#include "support/demangle.h"
#include "support/error.h"

namespace {

uint16_t FromBig(uint16_t v) {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap16(v);
    return v;
}
uint32_t FromBig(uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(v);
    return v;
}

void Swap(Elf32_Ehdr &h) {
    h.e_type = FromBig(h.e_type);
    h.e_machine = FromBig(h.e_machine);
    h.e_version = FromBig(h.e_version);
    h.e_entry = FromBig(h.e_entry);
    h.e_phoff = FromBig(h.e_phoff);
    h.e_shoff = FromBig(h.e_shoff);
    h.e_flags = FromBig(h.e_flags);
    h.e_ehsize = FromBig(h.e_ehsize);
    h.e_phentsize = FromBig(h.e_phentsize);
    h.e_phnum = FromBig(h.e_phnum);
    h.e_shentsize = FromBig(h.e_shentsize);
    h.e_shnum = FromBig(h.e_shnum);
    h.e_shstrndx = FromBig(h.e_shstrndx);
}
void Swap(Elf32_Phdr &h) {
    h.p_type = FromBig(h.p_type);
    h.p_offset = FromBig(h.p_offset);
    h.p_vaddr = FromBig(h.p_vaddr);
    h.p_paddr = FromBig(h.p_paddr);
    h.p_filesz = FromBig(h.p_filesz);
    h.p_memsz = FromBig(h.p_memsz);
    h.p_flags = FromBig(h.p_flags);
    h.p_align = FromBig(h.p_align);
}
void Swap(Elf32_Shdr &h) {
    h.sh_name = FromBig(h.sh_name);
    h.sh_type = FromBig(h.sh_type);
    h.sh_flags = FromBig(h.sh_flags);
    h.sh_addr = FromBig(h.sh_addr);
    h.sh_offset = FromBig(h.sh_offset);
    h.sh_size = FromBig(h.sh_size);
    h.sh_link = FromBig(h.sh_link);
    h.sh_info = FromBig(h.sh_info);
    h.sh_addralign = FromBig(h.sh_addralign);
    h.sh_entsize = FromBig(h.sh_entsize);
}
void Swap(Elf32_Sym &s) {
    s.st_name = FromBig(s.st_name);
    s.st_value = FromBig(s.st_value);
    s.st_size = FromBig(s.st_size);
    s.st_shndx = FromBig(s.st_shndx);
}

// The header of type T at offset, swapped; the caller has checked that it
// lies in the file.
template <typename T>
T HeaderAt(const std::vector<uint8_t> &bytes, uint64_t offset) {
    T header;
    memcpy(&header, bytes.data() + offset, sizeof header);
    Swap(header);
    return header;
}

bool InFile(const std::vector<uint8_t> &bytes, uint64_t offset, uint64_t size) {
    return offset <= bytes.size() && size <= bytes.size() - offset;
}

// A table of count entries of entry_size bytes each (entry_size at least
// the size of one header), at offset in the file; or SimError naming it.
void CheckTable(const std::vector<uint8_t> &bytes, uint64_t offset, uint64_t count, uint64_t entry_size,
                uint64_t header_size, const std::string &what) {
    if (count == 0) return;
    if (entry_size < header_size)
        throw SimError("the image's " + what + " are malformed (entries of " + std::to_string(entry_size) +
                       " bytes, less than " + std::to_string(header_size) + ")");
    if (!InFile(bytes, offset, count * entry_size))
        throw SimError("the image is cut short: its " + what + " lie beyond the end of the file (" +
                       std::to_string(count) + " of " + std::to_string(entry_size) + " bytes at offset " +
                       Hex(offset) + ", a file of " + std::to_string(bytes.size()) + " bytes)");
}

// Global functions by their plain name: the kernels' five routines, the
// run-time's zavi_ operations. Local ones (the kernels' loop nests and the
// run-time's helpers, in anonymous namespaces) by the source file that the
// symbol table names before them.
Category CategoryOf(std::string_view raw, bool local, std::string_view source) {
    if (local) {
        if (source.starts_with("kernels")) return kKernels;
        if (source.starts_with("zavi_")) return kRuntime;
        return kRest;
    }
    const std::string_view name = PlainName(raw);
    for (const std::string_view kernel : {"daxpy", "lu0", "bdiv", "bmodd", "bmod"})
        if (name == kernel) return kKernels;
    return name.starts_with("zavi_") ? kRuntime : kRest;
}

}  // namespace

ElfImage ElfImage::Parse(std::vector<uint8_t> bytes) {
    ElfImage image(std::move(bytes));
    const std::vector<uint8_t> &file = image.bytes_;
    if (file.size() < sizeof(Elf32_Ehdr) || memcmp(file.data(), ELFMAG, SELFMAG) != 0)
        throw SimError("not an ELF file");
    const Elf32_Ehdr header = HeaderAt<Elf32_Ehdr>(file, 0);
    if (header.e_ident[EI_CLASS] != ELFCLASS32 || header.e_ident[EI_DATA] != ELFDATA2MSB ||
        header.e_machine != EM_MIPS)
        throw SimError("not a 32-bit big-endian MIPS executable");
    if (header.e_type != ET_EXEC) throw SimError("not an executable (ELF type " + std::to_string(header.e_type) + ")");
    image.entry_ = header.e_entry;
    image.phent_ = header.e_phentsize;
    image.phnum_ = header.e_phnum;
    image.ReadSegments();
    image.ReadSymbols();
    return image;
}

ElfImage ElfImage::Load(const std::string &path) {
    const std::string shown = Escaped(path);
    // Without blocking: a pipe with no writer would hold the open itself (it is refused below).
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw SimError(shown + ": no such file, or it cannot be read");
    struct stat st;
    std::string refusal;
    if (fstat(fd, &st) != 0) refusal = ": no such file, or it cannot be read";
    else if (!S_ISREG(st.st_mode)) refusal = ": not a regular file (a directory, a device or a pipe is no image)";
    else if (static_cast<uint64_t>(st.st_size) > kMostBytes)
        refusal = ": an image larger than " + std::to_string(kMostBytes >> 20) + " MiB (" +
                  std::to_string(st.st_size) + " bytes)";
    std::vector<uint8_t> bytes;
    if (refusal.empty()) {
        // The size fstat gave, and no further however the file grows.
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        bytes.resize(got);
        if (got != static_cast<size_t>(st.st_size)) refusal = ": no such file, or it cannot be read";
    }
    close(fd);
    if (!refusal.empty()) throw SimError(shown + refusal);
    try {
        return Parse(std::move(bytes));
    } catch (const SimError &e) {
        throw SimError(shown + ": " + e.what());
    }
}

void ElfImage::ReadSegments() {
    const Elf32_Ehdr header = HeaderAt<Elf32_Ehdr>(bytes_, 0);
    CheckTable(bytes_, header.e_phoff, phnum_, phent_, sizeof(Elf32_Phdr), "program headers");
    const auto program_header = [&](uint32_t i) {
        return HeaderAt<Elf32_Phdr>(bytes_, header.e_phoff + uint64_t{i} * phent_);
    };
    // Static only, before anything else of the segments: no interpreter and
    // no dynamic section.
    for (uint32_t i = 0; i < phnum_; ++i) {
        const uint32_t type = program_header(i).p_type;
        if (type == PT_INTERP || type == PT_DYNAMIC) throw SimError("not a static executable");
    }
    bool have_tls = false;
    for (uint32_t i = 0; i < phnum_; ++i) {
        const Elf32_Phdr ph = program_header(i);
        const std::string where = "the segment at " + Hex(ph.p_vaddr);
        if (ph.p_type == PT_TLS) {
            if (ph.p_filesz > ph.p_memsz)
                throw SimError("the thread-local template's file size (" + std::to_string(ph.p_filesz) +
                               ") exceeds its memory size (" + std::to_string(ph.p_memsz) + ")");
            // The machine makes room for it in every process's thread area.
            if (ph.p_memsz > kImageLimit)
                throw SimError("the thread-local template of " + std::to_string(ph.p_memsz) + " bytes is too large");
            if (ph.p_align > 1 && (!std::has_single_bit(ph.p_align) || ph.p_align > kGuestPage))
                throw SimError("the thread-local template's alignment (" + std::to_string(ph.p_align) +
                               ") is not a power of two up to " + std::to_string(kGuestPage));
            tls_ = {ph.p_vaddr, ph.p_filesz, ph.p_memsz, std::max<uint32_t>(ph.p_align, 8)};
            have_tls = true;
        }
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
        if (segments_.size() == kMostSegments)
            throw SimError("more than " + std::to_string(kMostSegments) + " loadable segments");
        if (!InFile(bytes_, ph.p_offset, ph.p_filesz)) throw SimError("a segment lies beyond the end of the file");
        if (ph.p_filesz > ph.p_memsz)
            throw SimError(where + ": its file size (" + std::to_string(ph.p_filesz) + ") exceeds its memory size (" +
                           std::to_string(ph.p_memsz) + ")");
        const uint64_t end = uint64_t{ph.p_vaddr} + ph.p_memsz;
        if (end > uint64_t{1} << 32)
            throw SimError(where + " of " + std::to_string(ph.p_memsz) + " bytes passes the end of the address space");
        if (end > kImageLimit)
            throw SimError(where + " reaches " + Hex(kImageLimit) +
                           " or above, where the simulator keeps the guest's heap, mappings and stacks");
        segments_.push_back(
            {ph.p_vaddr, ph.p_memsz, ph.p_offset, ph.p_filesz, (ph.p_flags & PF_X) != 0, (ph.p_flags & PF_W) != 0});
        // The program headers in guest memory, for the auxiliary vector.
        const uint64_t headers = uint64_t{phnum_} * phent_;
        if (header.e_phoff >= ph.p_offset && header.e_phoff + headers <= uint64_t{ph.p_offset} + ph.p_filesz)
            phdr_address_ = ph.p_vaddr + (header.e_phoff - ph.p_offset);
        end_ = std::max(end_, static_cast<uint32_t>(end));
    }
    std::sort(segments_.begin(), segments_.end(),
              [](const LoadSegment &a, const LoadSegment &b) { return a.vaddr < b.vaddr; });
    for (size_t i = 1; i < segments_.size(); ++i)
        if (uint64_t{segments_[i - 1].vaddr} + segments_[i - 1].memsz > segments_[i].vaddr)
            throw SimError("the segments at " + Hex(segments_[i - 1].vaddr) + " and " + Hex(segments_[i].vaddr) +
                           " overlap");
    // A started process's thread area is filled from the template's bytes
    // in guest memory: they must have been loaded there.
    if (have_tls && tls_.filesz) {
        const bool loaded = std::any_of(segments_.begin(), segments_.end(), [&](const LoadSegment &s) {
            return tls_.vaddr >= s.vaddr && uint64_t{tls_.vaddr} + tls_.filesz <= uint64_t{s.vaddr} + s.memsz;
        });
        if (!loaded) throw SimError("the thread-local template at " + Hex(tls_.vaddr) + " lies in no loaded segment");
    }
    bool executable = false, entry_in_text = false;
    for (const LoadSegment &s : segments_) {
        if (!s.executable) continue;
        executable = true;
        // The segment's whole words: the only ones whose figures are kept.
        const uint64_t first = (uint64_t{s.vaddr} + 3) & ~uint64_t{3};
        const uint64_t last = (uint64_t{s.vaddr} + s.memsz) & ~uint64_t{3};
        if (entry_ % 4 == 0 && entry_ >= first && uint64_t{entry_} + 4 <= last) entry_in_text = true;
    }
    if (!executable) throw SimError("no executable segment");
    if (!entry_in_text)
        throw SimError("the entry point " + Hex(entry_) + " lies outside every executable segment's whole words");
}

void ElfImage::ReadSymbols() {
    const Elf32_Ehdr header = HeaderAt<Elf32_Ehdr>(bytes_, 0);
    const uint32_t shnum = header.e_shnum, shentsize = header.e_shentsize;
    CheckTable(bytes_, header.e_shoff, shnum, shentsize, sizeof(Elf32_Shdr), "section headers");
    const auto section = [&](uint32_t i) {
        return HeaderAt<Elf32_Shdr>(bytes_, header.e_shoff + uint64_t{i} * shentsize);
    };
    functions_.push_back({0, 0, "(no symbol)", kRest});
    bool found = false;
    for (uint32_t i = 0; i < shnum; ++i) {
        const Elf32_Shdr table = section(i);
        if (table.sh_type != SHT_SYMTAB) continue;
        found = true;
        if (table.sh_link >= shnum)
            throw SimError("the symbol table's string table (section " + std::to_string(table.sh_link) +
                           ") does not exist");
        const Elf32_Shdr strings = section(table.sh_link);
        const uint64_t count = table.sh_entsize ? table.sh_size / table.sh_entsize : 0;
        if (table.sh_size && table.sh_entsize < sizeof(Elf32_Sym))
            throw SimError("the image's symbol table is malformed (entries of " + std::to_string(table.sh_entsize) +
                           " bytes)");
        if (!InFile(bytes_, table.sh_offset, count * table.sh_entsize))
            throw SimError("the image is cut short: its symbol table lies beyond the end of the file");
        if (!InFile(bytes_, strings.sh_offset, strings.sh_size))
            throw SimError("the image is cut short: its symbol table's string table lies beyond the end of the file");
        const std::string_view names(reinterpret_cast<const char *>(bytes_.data()) + strings.sh_offset,
                                     strings.sh_size);
        const auto name_of = [&](uint32_t at) {
            if (at >= names.size()) throw SimError("a symbol's name lies outside its string table");
            const size_t nul = names.find('\0', at);
            if (nul == std::string_view::npos) throw SimError("a symbol's name has no terminator in its string table");
            return names.substr(at, nul - at);
        };
        std::string_view source;
        for (uint64_t s = 0; s < count; ++s) {
            const auto sym = HeaderAt<Elf32_Sym>(bytes_, table.sh_offset + s * table.sh_entsize);
            const uint32_t type = ELF32_ST_TYPE(sym.st_info);
            if (type == STT_FILE) source = name_of(sym.st_name);
            if (type != STT_FUNC || sym.st_value == 0) continue;
            if (functions_.size() > kMostFunctions)
                throw SimError("more than " + std::to_string(kMostFunctions) + " function symbols");
            const std::string_view raw = name_of(sym.st_name);
            const bool local = ELF32_ST_BIND(sym.st_info) == STB_LOCAL;
            // A symbol of no size covers its first word.
            const uint64_t end = uint64_t{sym.st_value} + (sym.st_size ? sym.st_size : 4);
            functions_.push_back({sym.st_value, static_cast<uint32_t>(std::min<uint64_t>(end, UINT32_MAX)),
                                  DisplayName(raw), CategoryOf(raw, local, source)});
            symbols_.push_back({std::string(raw), local, sym.st_value});
        }
    }
    // The services are found by their symbols: a stripped image would run
    // its native bodies, which only say that no simulator is there.
    if (!found) throw SimError("no symbol table (a stripped image): its services cannot be found");
    // Of aliases (one address, several names) the report shows the one that
    // this sort leaves last, as it always has: the same sort of the same
    // sequence.
    std::sort(functions_.begin() + 1, functions_.end(),
              [](const Function &x, const Function &y) { return x.start < y.start; });
    std::sort(symbols_.begin(), symbols_.end(), [](const Symbol &x, const Symbol &y) {
        return std::tie(x.raw, x.local, x.address) < std::tie(y.raw, y.local, y.address);
    });
}

int32_t ElfImage::FunctionAt(uint32_t address) const {
    auto it = std::upper_bound(functions_.begin() + 1, functions_.end(), address,
                               [](uint32_t a, const Function &f) { return a < f.start; });
    if (it == functions_.begin() + 1) return 0;
    --it;
    return address < it->end ? static_cast<int32_t>(it - functions_.begin()) : 0;
}

uint32_t ElfImage::SymbolAddress(std::string_view raw_name) const {
    auto it = std::lower_bound(symbols_.begin(), symbols_.end(), raw_name,
                               [](const Symbol &s, std::string_view name) { return s.raw < name; });
    return it != symbols_.end() && it->raw == raw_name ? it->address : 0;
}
