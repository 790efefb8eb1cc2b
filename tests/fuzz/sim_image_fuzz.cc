// The image reader and the start of a run under libFuzzer: any bytes either parse or are refused by SimError; an
// image that parses gives tables that every lookup stays inside and names that hold no control byte, and its run
// (a few thousand instructions, half of the inputs with caches) ends or is stopped with a SimError. With
// SIM_IMAGE_SEEDS=DIR in the environment it writes the tests' crafted images into DIR as seeds and ends
// (tools/fuzz-sim).
//
// With SIM_FUZZ_TARGET=machine the input is a machine file and a command line instead: the bytes up to the first
// NUL are the file's text, the words after it (NUL-separated) the options. Each is read or refused by SimError;
// a machine that either gives is built as a memory system, and a few accesses that the input's second half
// gives go through it (every shape, wide sets among them, within the model's bound).
//
// Built as tools/fuzz-sim builds it (SIM_CHECK_INVARIANTS), the memory system checks its own rules after every
// access of either mode (MemorySystem::CheckInvariants) and aborts with the breach.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "elf_builder.h"
#include "guest/elf_image.h"
#include "support/error.h"
#include "machine/machine.h"
#include "machine/machine_file.h"
#include "memory/memory_system.h"
#include "machine/options.h"
#include "core/text_table.h"

namespace {

void Check(bool holds, const char *what) {
    if (holds) return;
    fprintf(stderr, "sim_image_fuzz: %s\n", what);
    abort();
}

void CheckBlock(const ElfImage &image, const BlockFigures *b, uint32_t size) {
    if (!b) return;
    Check(b->instructions <= size / 4, "a block of more instructions than its words");
    Check(b->loads + b->stores <= b->instructions, "more loads and stores than instructions");
    Check(b->function >= 0 && static_cast<size_t>(b->function) < image.functions().size(), "a function out of range");
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> Seeds() {
    using elf_builder::Image;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
    seeds.emplace_back("small", elf_builder::Small().Build().bytes);
    Image two_bytes = elf_builder::Small();
    two_bytes.segments.push_back({0x500000, {0x8f, 0xbf}, 0, PF_R | PF_X, PT_LOAD});
    seeds.emplace_back("two-byte-segment", two_bytes.Build().bytes);
    Image partial = elf_builder::Small();
    partial.segments[0].bytes.resize(30);
    seeds.emplace_back("partial-last-word", partial.Build().bytes);
    Image far = elf_builder::Small();
    far.segments.push_back({kImageLimit - 0x10000, far.segments[0].bytes, 0, PF_R | PF_X, PT_LOAD});
    seeds.emplace_back("far-apart", far.Build().bytes);
    Image doubling = elf_builder::Small();
    doubling.symbols.push_back({elf_builder::DoublingName(40), 0x40001c, 4});
    seeds.emplace_back("doubling-name", doubling.Build().bytes);
    Image zero_words = elf_builder::Small();
    zero_words.segments[0].memsz = 0x100;
    seeds.emplace_back("zero-words", zero_words.Build().bytes);
    return seeds;
}

// Three small levels and narrow bandwidths, so that a few thousand
// instructions reach every path of the memory system: evictions at each
// level, inclusion, the L3, waits for full windows.
MemoryConfig SmallMachine() {
    MemoryConfig m;
    m.l1 = LevelConfig{CacheGeometry::Parse("256:16:2"), 1};
    m.l2 = LevelConfig{CacheGeometry::Parse("1K:16:2"), 4};
    m.l3 = LevelConfig{CacheGeometry::Parse("2K:16:4"), 10, 1};
    m.memory_cycles = 30;
    m.transfer_cycles = 20;
    m.upgrade_cycles = 5;
    m.memory_bandwidth = 1;
    return m;
}

// The start of a run: the image mapped into guest memory, the initial
// stack laid, and a few thousand instructions on the engine, where any end
// but an exception of ours (SimError: a fault, a bound) is a finding; half
// the inputs run with caches.
void StartARun(ElfImage image, bool with_caches) {
    SimOptions options;
    if (with_caches) options.machine.memory = SmallMachine();
    options.image = "fuzzed";
    options.arguments = {"fuzzed", "-n", "8"};
    options.max_instructions = 20000;
    options.livelock_cycles = 20000;
    options.memory_limit = 64u << 20;
    try {
        Machine machine(options, std::move(image), {"ZAVI_1=0"});
        machine.Run();
    } catch (const SimError &) {
    }
}

bool machine_target = false;

// A few accesses of two processors, the bytes giving each one's address, size and kind.
void Exercise(const MemoryConfig &config, const uint8_t *data, size_t size) {
    if (!config.cached()) return;
    config.Check();
    MemorySystem memory(config);
    memory.AddProcessor();
    memory.AddProcessor();
    const auto misses = [&memory] { return memory.counts(0, 0).misses + memory.counts(1, 0).misses; };
    uint64_t now = 0;
    for (size_t at = 0; at + 5 <= size && at < 5 * 256; at += 5) {
        const uint32_t address = uint32_t{data[at]} << 24 | uint32_t{data[at + 1]} << 16 | uint32_t{data[at + 2]} << 8 |
                                 data[at + 3];
        const uint64_t before = misses();
        const uint64_t ready = memory.Access(data[at + 4] & 1, 0, now, address, (data[at + 4] >> 1) & 15u,
                                             (data[at + 4] & 0x20) != 0);
        Check(ready >= now, "an access's data was there before it was asked for");
        Check(misses() - before <= 2, "an access of up to 15 bytes missed more than two lines");
        Check(!memory.exhausted(), "a few accesses exhausted the model");
        now = ready + 1;
    }
}

void MachineInput(const uint8_t *data, size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::string_view file = input.substr(0, input.find('\0'));
    std::vector<std::string> words = {"zavi-sim"};
    for (size_t at = file.size() + 1; at < size && words.size() < 32;) {
        const size_t stop = std::min(size, input.find('\0', at));
        words.emplace_back(input.substr(at, stop - at));
        at = stop + 1;
    }
    words.push_back("fuzzed");  // the image: never read here
    const uint8_t *accesses = data + size / 2;
    try {
        const MachineConfig machine = MachineFile::Parse(file, "fuzzed.toml");
        Exercise(machine.memory, accesses, size - size / 2);
    } catch (const SimError &) {
    }
    std::vector<const char *> argv;
    for (const std::string &w : words) argv.push_back(w.c_str());
    try {
        const SimOptions options = ParseOptions(static_cast<int>(argv.size()), argv.data());
        Exercise(options.machine.memory, accesses, size - size / 2);
    } catch (const SimError &) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *target = getenv("SIM_FUZZ_TARGET");
    machine_target = target && std::string(target) == "machine";
    const char *dir = getenv("SIM_IMAGE_SEEDS");
    if (!dir) {
        // What a fuzzed guest writes is of no interest; the fuzzer speaks on stderr.
        if (!freopen("/dev/null", "w", stdout)) return 1;
        return 0;
    }
    for (const auto &[name, bytes] : Seeds()) {
        const std::string path = std::string(dir) + "/" + name;
        FILE *out = fopen(path.c_str(), "wb");
        if (!out || fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || fclose(out) != 0) {
            fprintf(stderr, "sim_image_fuzz: %s cannot be written\n", path.c_str());
            exit(1);
        }
    }
    exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (machine_target) {
        MachineInput(data, size);
        return 0;
    }
    std::optional<ElfImage> parsed;
    try {
        parsed.emplace(ElfImage::Parse(std::vector<uint8_t>(data, data + size)));
    } catch (const SimError &) {
        return 0;
    }
    const ElfImage &image = *parsed;
    Check(image.functions().size() >= 1 && image.functions()[0].start == 0, "no \"(no symbol)\" entry");
    for (const Function &f : image.functions())
        for (const char c : f.name)
            Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "a control byte in a name");
    TextTable table(image, [](uint32_t address) { return (address & 0xff) == 0x40 ? 1 : -1; });
    std::vector<uint32_t> addresses = {image.entry(), 0, 0xfffffffc, image.end()};
    for (const LoadSegment &s : image.segments()) {
        Check(image.Contents(s).size() == s.filesz, "a segment's contents are not its file size");
        addresses.insert(addresses.end(), {s.vaddr, s.vaddr + s.memsz - 4, s.vaddr + s.memsz, s.vaddr + s.memsz / 2});
    }
    for (const Function &f : image.functions()) {
        addresses.push_back(f.start);
        Check(image.FunctionAt(f.start) >= 0, "a negative function");
    }
    Check(table.Lookup(image.entry(), 4) != nullptr, "the entry point has no figures");
    for (const uint32_t a : addresses)
        for (const uint32_t bytes : {0u, 4u, 6u, 64u, 4096u}) CheckBlock(image, table.Lookup(a, bytes), bytes);
    image.SymbolAddress("zavi_init");
    StartARun(std::move(*parsed), (size & 1) != 0);
    return 0;
}
