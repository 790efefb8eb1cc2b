// zavi-sim: the text's tables, built once from the image's file bytes; the
// words past a segment's file bytes are zero words, as they are loaded.
#include "core/text_table.h"

#include <algorithm>
#include <utility>

TextTable::TextTable(const ElfImage &image, ServiceFinder service_at, const CoreConfig *core)
    : image_(image), service_at_(std::move(service_at)), loads_before_{0}, stores_before_{0} {
    if (core) core_ = *core;
    for (const LoadSegment &s : image.segments()) {
        if (!s.executable) continue;
        const uint64_t lo = (uint64_t{s.vaddr} + 3) & ~uint64_t{3}, hi = (uint64_t{s.vaddr} + s.memsz) & ~uint64_t{3};
        if (hi <= lo) continue;
        // A word with any byte from the file is in the tables.
        const uint64_t table_hi = std::clamp((uint64_t{s.vaddr} + s.filesz + 3) & ~uint64_t{3}, lo, hi);
        spans_.push_back({static_cast<uint32_t>(lo), static_cast<uint32_t>(hi - lo),
                          static_cast<uint32_t>(table_hi - lo), figures_.size()});
        const std::span<const uint8_t> bytes = image.Contents(s);
        for (uint64_t address = lo; address < table_hi; address += 4) {
            uint32_t word = 0;
            for (uint64_t at = address - s.vaddr; at < address - s.vaddr + 4; ++at)
                word = (word << 8) | (at < bytes.size() ? bytes[at] : 0u);
            const auto a = static_cast<uint32_t>(address);
            const int32_t f = image.FunctionAt(a);
            figures_.push_back(
                {0, 0, 0, f, service_at_(a), image.functions()[static_cast<size_t>(f)].category, 0, 0, 0, nullptr});
            if (core_) words_.push_back(word);
            if (IsStoreConditional(word)) store_conditionals_.push_back(figures_.size() - 1);
            if (IsPrivileged(word)) privileged_.push_back(figures_.size() - 1);
            loads_before_.push_back(loads_before_.back() + IsLoad(word));
            stores_before_.push_back(stores_before_.back() + IsStore(word));
        }
    }
    if (spans_.empty()) spans_.push_back({0, 0, 0, 0});
    size_of_.assign(figures_.size(), 0);
}

// Another segment than the first, or the zero words past a segment's file
// bytes: neither loads nor stores, its function and service found afresh.
const BlockFigures *TextTable::LookupElsewhere(uint32_t address, uint32_t size) {
    auto it = std::upper_bound(spans_.begin(), spans_.end(), address,
                               [](uint32_t a, const Span &s) { return a < s.lo; });
    if (it == spans_.begin()) return nullptr;
    const Span &s = *--it;
    const uint32_t offset = address - s.lo;
    if (offset < s.table_bytes) return At(s.first + (offset >> 2), s, size);
    if (offset >= s.bytes) return nullptr;
    const int32_t f = image_.FunctionAt(address);
    const uint32_t n = std::min(size / 4, (s.bytes - offset) / 4);
    zero_words_ = {n, 0, 0, f, service_at_(address), image_.functions()[static_cast<size_t>(f)].category, 0, 0,
                   core_ ? core_->BlockCycles(n) : n, nullptr};
    return &zero_words_;
}

// A block running past its segment's end counts its words inside it; past
// the file's bytes they are zero words.
void TextTable::Fill(size_t word, const Span &s, uint32_t size) {
    const size_t index = word - s.first;  // in its span
    const size_t n = std::min<size_t>(size / 4, s.bytes / 4 - index);
    const size_t in_table = std::min<size_t>(n, s.table_bytes / 4 - index);
    BlockFigures &f = figures_[word];
    f.instructions = static_cast<uint32_t>(n);
    f.loads = loads_before_[word + in_table] - loads_before_[word];
    f.stores = stores_before_[word + in_table] - stores_before_[word];
    // Each sc's read comes after the loads before it and the reads of the sc's before it.
    f.sc_reads = 0;
    auto sc = std::lower_bound(store_conditionals_.begin(), store_conditionals_.end(), word);
    for (uint32_t earlier = 0; sc != store_conditionals_.end() && *sc < word + in_table; ++sc, ++earlier) {
        const uint32_t read = loads_before_[*sc] - loads_before_[word] + earlier;
        if (read < 32) f.sc_reads |= uint32_t{1} << read;
    }
    // A privileged word stops the block before it runs, unless a service's entry does first.
    f.service = service_at_(static_cast<uint32_t>(s.lo + 4 * index));
    const auto privileged = std::lower_bound(privileged_.begin(), privileged_.end(), word);
    if (f.service < 0 && privileged != privileged_.end() && *privileged < word + in_table) f.service = kPrivileged;
    f.cycles = f.instructions;
    f.timing = nullptr;
    if (core_) {
        // The zero words past the file's bytes are nops: others, of no register.
        BlockTiming &t = timings_.emplace_back(DecodeBlockTiming({words_.data() + word, in_table}));
        t.others += static_cast<uint32_t>(n - in_table);
        f.cycles = core_->BlockCycles(t);
        f.timing = &t;
    }
    size_of_[word] = size;
}

std::optional<uint32_t> TextTable::FirstPrivileged(uint32_t address, std::span<const uint32_t> words) {
    for (size_t k = 0; k < words.size(); ++k)
        if (IsPrivileged(words[k])) return address + 4 * static_cast<uint32_t>(k);
    return std::nullopt;
}

bool TextTable::IsLoad(uint32_t word) { return IsLoadWord(word); }
bool TextTable::IsStore(uint32_t word) { return IsStoreWord(word); }
