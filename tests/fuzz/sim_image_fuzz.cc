// The image reader and the start of a run under libFuzzer: any bytes either parse or are refused by SimError; an
// image that parses gives tables that every lookup stays inside and names that hold no control byte, and its run
// (a few thousand instructions, half of the inputs with caches) ends or is stopped with a SimError. With
// SIM_IMAGE_SEEDS=DIR in the environment it writes the tests' crafted images into DIR as seeds and ends
// (tools/fuzz-sim).
//
// With SIM_FUZZ_TARGET=machine the input is a machine file and a command line instead: the bytes up to the first
// NUL are the file's text, the words after it (NUL-separated) the options. Each is read or refused by SimError;
// a machine that either gives is built as a memory system, and a few accesses that the input's second half
// gives go through it (every shape, wide sets among them, within the model's bound). The options the command
// line gives also run a small guest of two processes (those accesses, a spin on a load, a spin through a
// kernel's entry and return) with a timeline, once fast-forwarded and once not: the outcome, the clocks, the
// summary, the CSV and the timeline must be the same bytes.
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
#include "machine/run_description.h"
#include "mips_asm.h"
#include "output/report.h"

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

// Main starts a child and both run the body, which makes up to 16 loads and stores of the input's in a page of
// data, spins `spins` times on a load, then `calls` times through the kernel bmod (a jump to its entry with ra
// set by hand, its return), and returns; main waits for the child and exits with 0.
std::vector<uint8_t> SpinningGuest(const uint8_t *data, size_t size) {
    using namespace mips;
    constexpr uint32_t kAt = 0x400000, kData = 0x410000;
    const auto at = [](size_t word) { return kAt + 4 * static_cast<uint32_t>(word); };
    const uint32_t spins = size > 0 ? 1 + data[0] * 20u : 100, calls = size > 1 ? 1 + data[1] * 20u : 100;
    std::vector<uint32_t> body = {lui(t0, kData >> 16)};
    for (size_t k = 2; k + 1 < size && body.size() <= 16; k += 2) {
        const int32_t offset = (data[k] << 4 | (data[k + 1] & 15)) & 0xffc;
        body.push_back(data[k + 1] & 0x80 ? sw(t1, offset, t0) : lw(t1, offset, t0));
    }
    std::vector<uint32_t> code = {
        // main: zavi_spawn(child, 0), the body, zavi_wait(), exit_group(0); the child: the body.
        lui(a0, kAt >> 16), 0, or_(a1, zero, zero), 0, nop, 0, nop, 0, nop,
        addiu(a0, zero, 0), addiu(v0, zero, 4246), kSyscall, nop,
        0, nop,  // the child's entry: a jump to the body
    };
    const size_t child = 13, first = code.size();
    code.insert(code.end(), body.begin(), body.end());
    const size_t spin = code.size() + 1;
    for (const uint32_t w : {ori(s0, zero, spins), lw(t1, 0, t0), addiu(s0, s0, -1),
                             bne(s0, zero, static_cast<int32_t>(spin) - static_cast<int32_t>(spin + 3)), nop})
        code.push_back(w);
    const size_t kloop = code.size() + 4, back = kloop + 2, bmod = back + 6;
    for (const uint32_t w : {or_(s1, ra, zero), ori(s0, zero, calls), lui(ra, kAt >> 16),
                             ori(ra, ra, at(back) & 0xffff), j(at(bmod)), nop, addiu(s0, s0, -1),
                             bne(s0, zero, static_cast<int32_t>(kloop) - static_cast<int32_t>(back + 2)), nop,
                             or_(ra, s1, zero), jr(ra), nop})
        code.push_back(w);
    const size_t spawn = code.size() + 3, wait = spawn + 2;
    for (const uint32_t w : {lw(t2, 4, t0), jr(ra), nop, jr(ra), nop, jr(ra), nop}) code.push_back(w);
    code[1] = ori(a0, a0, at(child) & 0xffff);
    code[3] = jal(at(spawn));
    code[5] = jal(at(first));
    code[7] = jal(at(wait));
    code[child] = j(at(first));
    elf_builder::Image image;
    image.entry = kAt;
    image.segments.push_back({kAt, elf_builder::Words(code), 0, PF_R | PF_X, PT_LOAD});
    image.segments.push_back({kData, std::vector<uint8_t>(4096, 0), 0, PF_R | PF_W, PT_LOAD});
    image.symbols = {{"main", kAt, static_cast<uint32_t>(4 * first)},
                     {"body", at(first), static_cast<uint32_t>(4 * (bmod - first))},
                     {"bmod", at(bmod), 12}, {"zavi_spawn", at(spawn), 8}, {"zavi_wait", at(wait), 8}};
    return image.Build().bytes;
}

// What a run of the guest gives: its outcome, clocks, summary, CSV and (with `timeline`) its timeline, as bytes.
std::string RunOf(SimOptions options, const std::vector<uint8_t> &image, bool fast_forward, bool timeline) {
    options.fast_forward = fast_forward;
    if (!options.max_instructions) options.max_instructions = 2000000;
    options.memory_limit = std::min<uint64_t>(options.memory_limit, 64u << 20);
    // The timeline's own bounds, which its part keeps (outside what this target tries).
    const uint64_t resolution = std::min<uint64_t>(options.trace_resolution, 1000000);
    const uint64_t cap = std::min<uint64_t>(options.trace_cap, 100000);
    char *text = nullptr;
    size_t bytes = 0;
    FILE *out = open_memstream(&text, &bytes);
    try {
        Machine machine(options, ElfImage::Parse(image), {});
        SimTrace *trace = timeline && !options.bare ? &machine.StartTrace(resolution, cap) : nullptr;
        std::string outcome;
        try {
            outcome = "status " + std::to_string(machine.Run());
        } catch (const SimError &e) {
            outcome = e.what();
        }
        fprintf(out, "%s\n", outcome.c_str());
        for (const uint64_t clock : machine.Clocks()) fprintf(out, "%llu ", static_cast<unsigned long long>(clock));
        ReportInput report = machine.Report();
        report.description = RunDescription(options);
        PrintSummary(out, report);
        PrintCsv(out, report);
        if (trace) {
            machine.FinishTrace();
            trace->Write(out, machine.Clocks());
        }
    } catch (const SimError &e) {
        fprintf(out, "refused: %s\n", e.what());
    }
    fclose(out);
    std::string written(text, bytes);
    free(text);
    return written;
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
        const std::vector<uint8_t> guest = SpinningGuest(accesses, size - size / 2);
        for (const bool timeline : {true, false})
            Check(RunOf(options, guest, true, timeline) == RunOf(options, guest, false, timeline),
                  "the fast-forward changed the outcome, the figures or the timeline");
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
