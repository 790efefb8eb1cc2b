// zavi-sim: the image, read from a whole file's bytes with no engine: a
// static, 32-bit big-endian MIPS (o32) ELF executable, its loadable
// segments, its thread-local template and its function symbols, each with
// the part of the program (category) it belongs to.
#ifndef SIM_ELF_IMAGE_H
#define SIM_ELF_IMAGE_H

#include <stdint.h>

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "guest/guest_layout.h"  // its segments lie below kImageLimit

enum Category : uint8_t { kKernels, kRuntime, kRest, kCategories };

struct Function {
    uint32_t start, end;  // [start, end)
    std::string name;     // for display: demangled and escaped
    Category category;
};

struct LoadSegment {
    uint32_t vaddr, memsz, offset, filesz;
    bool executable, writable;
};

struct TlsTemplate {
    uint32_t vaddr = 0, filesz = 0, memsz = 0, align = 8;
};

class ElfImage {
public:
    // What an image may grow, each refused with its cause before it costs: the file's bytes (read no further),
    // its loadable segments (each one region of the engine at least, whose cost grows with their number) and
    // its function symbols (each a row of counts in every process's figures).
    static constexpr uint64_t kMostBytes = uint64_t{64} << 20;
    static constexpr size_t kMostSegments = 64;
    static constexpr size_t kMostFunctions = size_t{1} << 18;

    // Throws SimError with the cause ("not an ELF file", ...).
    static ElfImage Parse(std::vector<uint8_t> bytes);
    // The same from a regular file (as Linux runs only those), each message "PATH: ..." (escaped).
    static ElfImage Load(const std::string &path);

    uint32_t entry() const { return entry_; }
    uint32_t phdr_address() const { return phdr_address_; }  // the program headers in guest memory; 0: not loaded
    uint32_t phent() const { return phent_; }
    uint32_t phnum() const { return phnum_; }
    uint32_t end() const { return end_; }  // the highest loaded byte + 1: the break starts there

    const std::vector<LoadSegment> &segments() const { return segments_; }  // by address, none empty
    std::span<const uint8_t> Contents(const LoadSegment &s) const { return {bytes_.data() + s.offset, s.filesz}; }
    const TlsTemplate &tls() const { return tls_; }

    // [0] is "(no symbol)", kRest, for code outside every symbol; then by start.
    const std::vector<Function> &functions() const { return functions_; }
    int32_t FunctionAt(uint32_t address) const;  // index into functions(); 0 outside every symbol
    // A function by its symbol's own (mangled) name, a global one before a
    // local one of the same name; 0: none.
    uint32_t SymbolAddress(std::string_view raw_name) const;

private:
    explicit ElfImage(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    void ReadSegments();
    void ReadSymbols();

    std::vector<uint8_t> bytes_;
    uint32_t entry_ = 0, phdr_address_ = 0, phent_ = 0, phnum_ = 0, end_ = 0;
    std::vector<LoadSegment> segments_;
    TlsTemplate tls_;
    std::vector<Function> functions_;
    struct Symbol {
        std::string raw;
        bool local;
        uint32_t address;
    };
    std::vector<Symbol> symbols_;  // by raw name, globals first
};

#endif
