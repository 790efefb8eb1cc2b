// The image: a static, 32-bit big-endian MIPS (o32) ELF executable, its
// loadable segments mapped into guest memory, its thread-local image and
// its function symbols with the category of each.
#include <cxxabi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "sim.h"

// Reads a whole ELF file into memory, checks that it is a static 32-bit big-endian MIPS
// executable, and copies its loadable segments into guest memory. LoadImage drives this and fills
// `image`, which the lookups by address and by name then read, so it has to run before them. The
// raw bytes sit in a file-wide buffer that the Be32, Be16 and NameAt helpers read with bounds
// checks, and that is emptied once the symbols are copied out. Errors go to Fail, and the code
// after each such call counts on it not returning.
Image image;

namespace {

std::vector<unsigned char> file;

uint32_t Be32(size_t offset) {
    if (offset + 4 > file.size()) Fail("the image is cut short");
    return (uint32_t{file[offset]} << 24) | (uint32_t{file[offset + 1]} << 16) | (uint32_t{file[offset + 2]} << 8) |
           uint32_t{file[offset + 3]};
}
uint32_t Be16(size_t offset) {
    if (offset + 2 > file.size()) Fail("the image is cut short");
    return (uint32_t{file[offset]} << 8) | uint32_t{file[offset + 1]};
}

constexpr uint32_t kPtLoad = 1, kPtDynamic = 2, kPtInterp = 3, kPtTls = 7;
constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kSttFunc = 2;

// Which part of the program a function belongs to. Global functions by
// name: the kernels' five routines, the run-time's zavi_ operations. Local
// ones (the kernels' loop nests and the run-time's helpers, in anonymous
// namespaces) by the source file that the symbol table names before them.
// C++ names as a reader writes them.
std::string Demangled(const std::string &name) {
    int status = 0;
    // Given no buffer, __cxa_demangle allocates the result with malloc, hence the free below. A
    // name that is not a mangled C++ one gives a nonzero status and is kept as it is.
    char *text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !text) return name;
    std::string out(text);
    free(text);
    return out;
}

Category CategoryOf(const std::string &full, bool local, const std::string &source) {
    // Cuts the parameter list, so "bmod(double*)" compares as "bmod". A name that starts with
    // "(anonymous namespace)" is cut to nothing, but such functions are local and are judged by
    // `source` instead.
    const std::string name = full.substr(0, full.find('('));
    if (local) {
        if (source.rfind("kernels", 0) == 0) return kKernels;
        if (source.rfind("zavi_", 0) == 0) return kRuntime;
        return kRest;
    }
    static const char *const kernels[] = {"daxpy", "lu0", "bdiv", "bmodd", "bmod"};
    for (const char *k : kernels)
        if (name == k) return kKernels;
    if (name.rfind("zavi_", 0) == 0) return kRuntime;
    return kRest;
}

std::string NameAt(size_t at) {
    if (at >= file.size()) Fail("the image's symbol names are malformed");
    const char *name = reinterpret_cast<const char *>(&file[at]);
    // strnlen stops at the end of the file, so a last name without its terminating zero is not
    // read past the buffer.
    return std::string(name, strnlen(name, file.size() - at));
}

constexpr uint32_t kSttFile = 4;

bool ReadSymbols(uint32_t shoff, uint32_t shentsize, uint32_t shnum) {
    bool found = false;
    for (uint32_t i = 0; i < shnum; ++i) {
        const size_t sh = shoff + size_t{i} * shentsize;
        if (Be32(sh + 4) != kShtSymtab) continue;
        found = true;
        const uint32_t offset = Be32(sh + 16), size = Be32(sh + 20), link = Be32(sh + 24);
        const uint32_t entsize = Be32(sh + 36);
        // The section's link field is the index of its string table's header; the word at 16 in
        // that header is the table's file offset.
        const size_t strings = Be32(shoff + size_t{link} * shentsize + 16);
        if (entsize < 16) Fail("the image's symbol table is malformed");
        std::string source;
        for (uint32_t s = 0; s + entsize <= size; s += entsize) {
            const size_t sym = offset + s;
            const uint32_t value = Be32(sym + 4), bytes = Be32(sym + 8);
            if (sym + 16 > file.size()) Fail("the image is cut short");
            const uint32_t type = file[sym + 12] & 0xf;
            const bool local = (file[sym + 12] >> 4) == 0;
            // A file symbol comes before the local symbols of its source file, so `source` must
            // carry over from one entry to the next for CategoryOf.
            if (type == kSttFile) source = NameAt(strings + Be32(sym));
            if (type != kSttFunc || value == 0) continue;
            const std::string text = Demangled(NameAt(strings + Be32(sym)));
            // A symbol of size 0 is given 4 bytes, one MIPS instruction; with an empty range
            // FunctionAt could never match it.
            image.functions.push_back({value, value + (bytes ? bytes : 4), text, CategoryOf(text, local, source)});
        }
    }
    return found;
}

}  // namespace

void LoadImage(const char *path) {
    FILE *in = fopen(path, "rb");
    if (!in) Fail("%s: no such file, or it cannot be read", path);
    unsigned char chunk[1 << 16];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, in)) > 0) file.insert(file.end(), chunk, chunk + got);
    const bool failed = ferror(in) != 0;
    fclose(in);
    if (failed) Fail("%s: cannot be read", path);
    if (file.size() < 52 || memcmp(file.data(), "\177ELF", 4) != 0) Fail("%s: not an ELF file", path);
    // The byte-order test comes before Be16(18) because Be16 reads big-endian only; 8 is the ELF
    // machine number of MIPS.
    if (file[4] != 1 || file[5] != 2 || Be16(18) != 8)
        Fail("%s: not a 32-bit big-endian MIPS executable", path);
    if (Be16(16) != 2) Fail("%s: not an executable (ELF type %u)", path, Be16(16));
    image.entry = Be32(24);
    const uint32_t phoff = Be32(28), shoff = Be32(32);
    image.phent = Be16(42);
    image.phnum = Be16(44);
    const uint32_t shentsize = Be16(46), shnum = Be16(48);

    // Static only: no interpreter and no dynamic section.
    for (uint32_t i = 0; i < image.phnum; ++i) {
        // A pass of its own, so that a dynamic image is refused before any segment is mapped.
        const uint32_t type = Be32(phoff + i * image.phent);
        if (type == kPtInterp || type == kPtDynamic) Fail("%s: not a static executable", path);
    }
    image.text_lo = UINT32_MAX;
    for (uint32_t i = 0; i < image.phnum; ++i) {
        const size_t ph = phoff + size_t{i} * image.phent;
        const uint32_t type = Be32(ph), offset = Be32(ph + 4), vaddr = Be32(ph + 8);
        const uint32_t filesz = Be32(ph + 16), memsz = Be32(ph + 20), flags = Be32(ph + 24);
        if (type == kPtTls) {
            image.tls_image = vaddr;
            image.tls_filesz = filesz;
            image.tls_memsz = memsz;
            image.tls_align = std::max(Be32(ph + 28), 8u);
        }
        if (type != kPtLoad || memsz == 0) continue;
        if (size_t{offset} + filesz > file.size()) Fail("%s: a segment lies beyond the end of the file", path);
        // Widens the segment to whole 4 KiB pages: vaddr 0x400123 with memsz 0x2000 gives
        // 0x400000-0x403000. Two segments may share a page, so MapFixed can be asked for the same
        // page twice and must keep what the first one wrote there.
        const uint32_t lo = vaddr & ~0xfffu, hi = (vaddr + memsz + 0xfffu) & ~0xfffu;
        MapFixed(lo, hi - lo);
        // Only filesz bytes come from the file; the rest up to memsz, such as .bss, holds whatever
        // MapFixed left there.
        WriteBytes(vaddr, &file[offset], filesz);
        if (offset == 0) image.phdr = vaddr + phoff;  // the headers lie in the first segment
        image.end = std::max(image.end, vaddr + memsz);
        if (flags & 1) {
            image.text_lo = std::min(image.text_lo, vaddr);
            image.text_hi = std::max(image.text_hi, vaddr + memsz);
        }
    }
    if (image.text_lo == UINT32_MAX) Fail("%s: no executable segment", path);

    image.functions.push_back({0, 0, "(no symbol)", kRest});
    // The services are found by their symbols: a stripped image would run
    // its native bodies, which only say that no simulator is there.
    if (!ReadSymbols(shoff, shentsize, shnum))
        Fail("%s: no symbol table (a stripped image): its services cannot be found", path);
    // Entry 0 stays out of the sort because FunctionAt returns index 0 to mean that no function
    // was found; the others must be in order of start for its binary search.
    std::sort(image.functions.begin() + 1, image.functions.end(),
              [](const Function &x, const Function &y) { return x.start < y.start; });
    file.clear();
    file.shrink_to_fit();
}

int32_t FunctionAt(uint32_t address) {
    // Finds the last function that starts at or before the address, then checks its end. With a
    // function at 0x400100-0x400140 and the next at 0x400150, 0x400140 falls in the hole and gives
    // 0. Entry 0 must exist, or begin() + 1 is not valid.
    auto it = std::upper_bound(image.functions.begin() + 1, image.functions.end(), address,
                               [](uint32_t a, const Function &f) { return a < f.start; });
    if (it == image.functions.begin() + 1) return 0;
    --it;
    return address < it->end ? static_cast<int32_t>(it - image.functions.begin()) : 0;
}

uint32_t SymbolAddress(const char *name) {
    // Names are compared as Demangled left them, so a C++ function matches only with its parameter
    // list. ReadSymbols skips symbols at address 0, which leaves 0 free to mean not found.
    for (const Function &f : image.functions)
        if (f.name == name) return f.start;
    return 0;
}
