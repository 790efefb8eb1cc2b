// The memory system as its tests drive it: after every access and every
// repetition, the model's own rules (MemorySystem::CheckInvariants) hold.
#ifndef TESTS_SIM_CHECKED_MEMORY_H
#define TESTS_SIM_CHECKED_MEMORY_H

#include <gtest/gtest.h>

#include <vector>

#include "memory/memory_system.h"

class CheckedMemory : public MemorySystem {
public:
    using MemorySystem::MemorySystem;

    uint64_t Access(int32_t p, size_t phase, uint64_t now, uint32_t address, uint32_t bytes, bool store) override {
        const uint64_t done = MemorySystem::Access(p, phase, now, address, bytes, store);
        EXPECT_EQ(CheckInvariants(), "") << "after processor " << p << "'s " << (store ? "store" : "load") << " of "
                                         << bytes << " bytes at " << address;
        return done;
    }
    void Repeat(int32_t p, const std::vector<RepeatedLoad> &loads, uint64_t times) {
        MemorySystem::Repeat(p, loads, times);
        EXPECT_EQ(CheckInvariants(), "") << "after processor " << p << "'s " << times << " repetitions";
    }
};

#endif
