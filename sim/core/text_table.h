// zavi-sim: the figures of every block of the image's text, for the block
// hook: how many instructions, loads and stores it holds, its function and
// the service whose entry point it is. Only the executable segments' own
// whole words from the file have entries, so the tables are as large as the
// file's text wherever its segments lie; the zero words past a segment's
// file bytes are figured when a block starts there (none does in lu-sim).
#ifndef SIM_TEXT_TABLE_H
#define SIM_TEXT_TABLE_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/core.h"
#include "guest/elf_image.h"

struct BlockFigures {
    uint32_t instructions, loads, stores;  // of the block's words in its segment
    int32_t function;                      // of its first word: index into functions()
    // >= 0: the block starts at that service's entry point; kPrivileged (none starting there): it holds an
    // instruction user code may not run, and stops before it runs, as a service's block does.
    int32_t service;
    Category category;                     // its function's, kept here for the block hook
    // Times a loop whose head this block is could not be fast-forwarded: the machine stops trying at a bound.
    mutable uint8_t loop_failures;
    // The engine carries out a store conditional (sc) as a compare-and-swap, which the memory hook sees as a
    // read before its write: bit k set where the block's k-th read is such a read, no load of the program's.
    uint32_t sc_reads;
    // The cycles the block takes to issue: its instructions on a core of one a cycle, else the core's; and
    // its words' timing facts, with a core (else none).
    uint32_t cycles;
    const BlockTiming *timing;
};

class TextTable {
public:
    using ServiceFinder = std::function<int32_t(uint32_t address)>;  // -1: none starts there
    static constexpr int32_t kPrivileged = INT32_MAX;  // a block's `service` where it holds a privileged word

    // The image must outlive the table. With a core, each block's cycles are the core's and its words are
    // decoded for it.
    TextTable(const ElfImage &image, ServiceFinder service_at, const CoreConfig *core = nullptr);

    // The figures of the block of size bytes at address, kept from its last
    // lookup while the size stays the same; nullptr outside the text's words.
    // Valid until the next lookup. Called at every block: one segment, the
    // common case, takes the inline path.
    const BlockFigures *Lookup(uint32_t address, uint32_t size) {
        const Span &s = spans_.front();
        const uint32_t offset = address - s.lo;
        if (offset < s.table_bytes) return At(s.first + (offset >> 2), s, size);
        return LookupElsewhere(address, size);
    }

    size_t words() const { return figures_.size(); }  // entries of the tables, over every segment

    // Whether the word is a load or a store of the target (the integer and
    // floating-point ones, and the indexed ones of COP1X).
    static bool IsLoad(uint32_t word);
    static bool IsStore(uint32_t word);
    static bool IsStoreConditional(uint32_t word) { return (word >> 26) == 0x38; }
    // Whether user code may not run the word: coprocessor 0's instructions (mfc0, mtc0, the TLB's, eret, wait,
    // di, ei) and cache, which Linux answers with SIGILL (the engine runs as the kernel, and would carry them
    // out). The first such word of the `words` at `address`, if any.
    static bool IsPrivileged(uint32_t word) { return (word >> 26) == 0x10 || (word >> 26) == 0x2f; }
    static std::optional<uint32_t> FirstPrivileged(uint32_t address, std::span<const uint32_t> words);

private:
    struct Span {
        uint32_t lo, bytes;    // its whole words: [lo, lo + bytes)
        uint32_t table_bytes;  // those with bytes from the file, in the tables: [lo, lo + table_bytes)
        size_t first;          // the index of its first word in the tables
    };
    const BlockFigures *At(size_t word, const Span &s, uint32_t size) {
        if (size_of_[word] != size) Fill(word, s, size);
        return &figures_[word];
    }
    const BlockFigures *LookupElsewhere(uint32_t address, uint32_t size);
    void Fill(size_t word, const Span &s, uint32_t size);

    const ElfImage &image_;
    ServiceFinder service_at_;
    BlockFigures zero_words_{};            // a block among the zero words, as last looked up

    std::vector<Span> spans_;              // by address; one of no words when the text has none
    std::vector<BlockFigures> figures_;    // per word: the block that starts there, as last looked up
    std::vector<uint32_t> size_of_;        // per word: the size its figures are for (0 at first)
    std::vector<uint32_t> loads_before_;   // per word and one past the last: loads before it, over all spans
    std::vector<uint32_t> stores_before_;
    std::vector<size_t> store_conditionals_;  // the words that are an sc, in order (few: the C library's atomics)
    std::vector<size_t> privileged_;          // the words user code may not run, in order (none in lu-sim)
    // With a core: its configuration, the words of the tables, and the blocks' decoded timing (a deque, so
    // that a figures' pointer stays valid when another block is decoded).
    std::optional<CoreConfig> core_;
    std::vector<uint32_t> words_;
    std::deque<BlockTiming> timings_;
};

#endif
