// zavi-sim: the memory system as a simulated processor reaches it, and no more: an access answered with the
// cycle its data is there, whether a load would be the common hit (which a core with every miss slot taken
// asks before it waits), and the cycles of a hit. The memory system implements it; the tests of the core and
// of the processor put a fake of their own in its place.
#ifndef SIM_MEMORY_PORT_H
#define SIM_MEMORY_PORT_H

#include <stddef.h>
#include <stdint.h>

class MemoryPort {
public:
    // A load or store of `bytes` at `address` by the memory system's processor `slot` (its cache index) at
    // cycle `now`, counted in phase `phase` of its program: the cycle its data is there (`now` when it costs
    // nothing).
    virtual uint64_t Access(int32_t slot, size_t phase, uint64_t now, uint32_t address, uint32_t bytes,
                            bool store) = 0;
    // Whether a load there would now hit in the slot's L1 and change nothing, without making it.
    virtual bool CommonHit(int32_t slot, uint32_t address, uint32_t bytes) const = 0;
    // Whether a store there would now find its line in the slot's L1, held to be written, without making it.
    virtual bool HoldsForStore(int32_t slot, uint32_t address, uint32_t bytes) const = 0;
    // The slot's L1 set of the line at `address`, and how many sets there are.
    virtual uint32_t L1Set(uint32_t address) const = 0;
    virtual uint32_t l1_sets() const = 0;
    // The cycles an access the L1 serves takes.
    virtual uint64_t l1_cycles() const = 0;

    // Virtual, so that a memory system the tests derive from (to check it after each access) is destroyed
    // whole.
    virtual ~MemoryPort() = default;
};

#endif
