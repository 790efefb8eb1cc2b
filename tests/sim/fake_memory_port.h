// A memory for the tests of the core and of the processor: each access takes the next latency of a script, or
// a fixed one past it; a load is the common hit at the addresses a test names; and every call is logged in
// order, so that a test reads the access protocol off the log.
#ifndef TESTS_SIM_FAKE_MEMORY_PORT_H
#define TESTS_SIM_FAKE_MEMORY_PORT_H

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "core/memory_port.h"

class FakeMemoryPort final : public MemoryPort {
public:
    uint64_t latency = 0;          // of every access past the script
    std::deque<uint64_t> script;   // the latencies of the next accesses, in order
    uint64_t hit = 0;              // the L1's cycles
    std::set<uint32_t> hits;       // the addresses a load would hit at
    std::set<uint32_t> lost;       // the addresses whose line a store would not find (every other one is held)
    // "hit? 0x40", "load 0x40 at 7", "store 0x80 at 9", with the phase, the slot and the bytes where they are
    // not 0, 0 and 4: "load 0x40 at 7 phase 2 slot 3 bytes 8".
    mutable std::vector<std::string> log;

    uint64_t Access(int32_t slot, size_t phase, uint64_t now, uint32_t address, uint32_t bytes, bool store) override {
        std::string entry = std::string(store ? "store " : "load ") + Hex(address) + " at " + std::to_string(now);
        if (phase) entry += " phase " + std::to_string(phase);
        if (slot) entry += " slot " + std::to_string(slot);
        if (bytes != 4) entry += " bytes " + std::to_string(bytes);
        log.push_back(entry);
        uint64_t cycles = latency;
        if (!script.empty()) {
            cycles = script.front();
            script.pop_front();
        }
        return now + cycles;
    }
    bool CommonHit(int32_t, uint32_t address, uint32_t) const override {
        log.push_back("hit? " + Hex(address));
        return hits.count(address) > 0;
    }
    bool HoldsForStore(int32_t, uint32_t address, uint32_t) const override {
        log.push_back("held? " + Hex(address));
        return lost.count(address) == 0;
    }
    uint32_t sets = 1;  // the L1's sets: the line of 64 bytes at an address modulo them
    uint32_t L1Set(uint32_t address) const override { return (address >> 6) % sets; }
    uint32_t l1_sets() const override { return sets; }
    uint64_t l1_cycles() const override { return hit; }

private:
    static std::string Hex(uint32_t v) {
        static const char digits[] = "0123456789abcdef";
        std::string s;
        do {
            s.insert(s.begin(), digits[v & 15]);
            v >>= 4;
        } while (v);
        return "0x" + s;
    }
};

#endif
