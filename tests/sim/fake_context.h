// Tests of zavi-sim: a guest context of the tests' own for the services
// and the Linux calls, with no engine. Its memory is a few areas the test
// lays out: each one held (as the guest's own) or only mapped (what the
// engine maps as part of a reserved area), anything else unmapped. Every act
// on processes and on the run is written to a log, in order, and every
// note is kept; the counts are the fake's own, counted always (the
// machine's rule of when to count is the machine's tests' business).
#ifndef TESTS_SIM_FAKE_CONTEXT_H
#define TESTS_SIM_FAKE_CONTEXT_H

#include <stdint.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "guest/guest_context.h"

class FakeContext : public GuestContext {
public:
    // An area of zeroes at [start, start + bytes). Held false: mapped, not held. Writable false: held for
    // reading only (a PROT_READ mapping, where a store still goes through), and with text the text, which
    // nothing writes.
    void Map(uint32_t start, uint32_t bytes, bool held = true, bool writable = true, bool text = false) {
        areas_[start] = Area{std::vector<uint8_t>(bytes), held, writable && !text, text};
    }

    uint32_t Reg(int reg) const override {
        auto it = regs_.find(reg);
        return it == regs_.end() ? 0 : it->second;
    }
    void SetReg(int reg, uint32_t value) override {
        regs_[reg] = value;
        regs_set.insert(reg);
    }

    // Nothing is always held, as in GuestMemory.
    bool Held(uint32_t address, uint64_t bytes, BufferUse use) const override {
        if (!bytes) return true;
        const Area *a = Find(address, bytes);
        return a && a->held && (use == BufferUse::kRead || a->writable);
    }
    bool Storable(uint32_t address, uint64_t bytes) const override {
        const Area *a = Find(address, bytes);
        return a && !a->text;
    }
    bool Read(uint32_t address, void *out, size_t bytes) const override {
        if (!bytes) return true;
        const Area *a = Find(address, bytes);
        if (!a) return false;
        memcpy(out, a->bytes.data() + (address - Start(*a)), bytes);
        return true;
    }
    bool Write(uint32_t address, const void *in, size_t bytes) override {
        if (!bytes) return true;
        Area *a = const_cast<Area *>(Find(address, bytes));
        if (!a || a->text) return false;
        memcpy(a->bytes.data() + (address - Start(*a)), in, bytes);
        writes += bytes;
        return true;
    }
    std::optional<uint32_t> Read32(uint32_t address) const override {
        uint8_t b[4];
        if (!Read(address, b, 4)) return std::nullopt;
        return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
    }
    bool Write32(uint32_t address, uint32_t value) override {
        const uint8_t b[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
        return Write(address, b, 4);
    }
    uint32_t Brk(uint32_t wanted) override {
        Log("Brk(" + std::to_string(wanted) + ")");
        return brk_result;
    }
    int32_t Mmap(uint32_t address, uint32_t length, bool fixed, uint32_t prot, uint32_t *result) override {
        Log("Mmap(" + std::to_string(address) + ", " + std::to_string(length) + (fixed ? ", fixed" : "") + ", prot " +
            std::to_string(prot) + ")");
        *result = mmap_result;
        return mmap_error;
    }
    int32_t Protect(uint32_t address, uint32_t length, uint32_t prot) override {
        Log("Protect(" + std::to_string(address) + ", " + std::to_string(length) + ", " + std::to_string(prot) + ")");
        return 0;
    }
    int32_t Munmap(uint32_t address, uint32_t length) override {
        Log("Munmap(" + std::to_string(address) + ", " + std::to_string(length) + ")");
        return 0;
    }
    int32_t Output(int32_t fd, const void *bytes, size_t n) override {
        if (fd != 1 && fd != 2) return 9;  // EBADF
        if (output_error) return output_error;
        output[fd].append(static_cast<const char *>(bytes), n);
        return 0;
    }

    int32_t current() const override { return self; }
    uint64_t Clock() const override { return clock; }
    bool IsLive(int64_t id) const override { return live.count(id) != 0; }
    uint64_t mhz() const override { return mhz_value; }
    int32_t guest_cpus() const override { return cpus_value; }
    bool TracingCalls() const override { return tracing; }

    int32_t Spawn(uint32_t entry, uint32_t arg) override {
        Log("Spawn(" + std::to_string(entry) + ", " + std::to_string(arg) + ")");
        return next_id++;
    }
    void Wait() override { Log("Wait"); }
    void Suspend(int32_t id) override { Log("Suspend(" + std::to_string(id) + ")"); }
    void Resume(int32_t id) override { Log("Resume(" + std::to_string(id) + ")"); }
    void EndProcess(int32_t id) override { Log("EndProcess(" + std::to_string(id) + ")"); }
    void RequestSwitch() override { Log("RequestSwitch"); }
    void EndRun(int status) override { Log("EndRun(" + std::to_string(status) + ")"); }
    void StopCounting() override { Log("StopCounting"); }
    void MarkStretch() override { Log("MarkStretch"); }
    void CacheWord(uint32_t address, bool store) override {
        Log(std::string(store ? "CacheStore(" : "CacheLoad(") + std::to_string(address) + ")");
    }
    void CountService(int32_t service) override { ++service_calls[service]; }
    void CountYield() override { ++yields; }
    void CountMemfence() override { ++memfences; }
    std::string Where(uint32_t pc) const override { return "f+" + std::to_string(pc); }
    void Note(const std::string &line) override { notes.push_back(line); }

    // What the test sets.
    int32_t self = 0;
    uint64_t clock = 0, mhz_value = 100;
    int32_t cpus_value = 64;
    bool tracing = false;
    std::set<int64_t> live = {0};
    uint32_t brk_result = 0, mmap_result = 0;
    int32_t mmap_error = 0, output_error = 0, next_id = 1;
    // What the test reads.
    std::vector<std::string> log, notes;
    std::map<int, std::string> output;
    std::map<int32_t, uint64_t> service_calls;
    uint64_t yields = 0, memfences = 0, writes = 0;  // writes: bytes written to the guest's memory
    std::set<int> regs_set;                          // the registers SetReg wrote

private:
    struct Area {
        std::vector<uint8_t> bytes;
        bool held, writable, text;
    };
    uint32_t Start(const Area &a) const {
        for (const auto &[start, area] : areas_)
            if (&area == &a) return start;
        return 0;
    }
    // The area that holds all of [address, address + bytes), if one does.
    const Area *Find(uint32_t address, uint64_t bytes) const {
        auto it = areas_.upper_bound(address);
        if (it == areas_.begin()) return nullptr;
        --it;
        const uint64_t end = uint64_t{it->first} + it->second.bytes.size();
        return uint64_t{address} + bytes <= end ? &it->second : nullptr;
    }
    void Log(const std::string &what) { log.push_back(what); }

    std::map<int, uint32_t> regs_;
    std::map<uint32_t, Area> areas_;
};

#endif
