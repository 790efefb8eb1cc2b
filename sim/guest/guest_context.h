// zavi-sim: what a service or a Linux call may see of the machine and do to
// it, on the process that made the call: its registers, the guest's memory
// (each access saying whether it could be made), its clock, the options it
// answers from, and the acts on processes and the run. The machine
// implements it; the tests of the services and the Linux calls implement it
// too, over a memory and a set of processes of their own, so that neither
// part needs the machine or the engine.
#ifndef SIM_GUEST_CONTEXT_H
#define SIM_GUEST_CONTEXT_H

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>

#include <unicorn/unicorn.h>  // the register numbers (UC_MIPS_REG_*)

#include "guest/guest_abi.h"

class GuestContext {
public:
    virtual ~GuestContext() = default;

    // The registers of the calling process.
    virtual uint32_t Reg(int reg) const = 0;
    virtual void SetReg(int reg, uint32_t value) = 0;
    // From a service: v0, and on at ra.
    void Return(uint32_t value) {
        SetReg(UC_MIPS_REG_V0, value);
        SetReg(UC_MIPS_REG_PC, Reg(UC_MIPS_REG_RA));
    }

    // The guest's memory, as GuestMemory gives it: false (or nullopt) where
    // the access cannot be made, with nothing copied (a write to the text
    // included). Held is what a Linux call checks a buffer against (what the
    // guest holds as Linux sees it, for reading or for writing); Storable
    // whether a store of the guest's own would be let through.
    virtual bool Held(uint32_t address, uint64_t bytes, BufferUse use) const = 0;
    virtual bool Storable(uint32_t address, uint64_t bytes) const = 0;
    virtual bool Read(uint32_t address, void *out, size_t bytes) const = 0;
    virtual bool Write(uint32_t address, const void *in, size_t bytes) = 0;
    virtual std::optional<uint32_t> Read32(uint32_t address) const = 0;  // a big-endian word
    virtual bool Write32(uint32_t address, uint32_t value) = 0;
    virtual uint32_t Brk(uint32_t wanted) = 0;  // the break after it
    // 0 (and *result) or an errno; prot: GuestProt bits.
    virtual int32_t Mmap(uint32_t address, uint32_t length, bool fixed, uint32_t prot, uint32_t *result) = 0;
    virtual int32_t Protect(uint32_t address, uint32_t length, uint32_t prot) = 0;  // 0 or an errno
    virtual int32_t Munmap(uint32_t address, uint32_t length) = 0;                  // 0 or an errno
    // The guest's standard output (1) or error (2): 0, or a guest errno.
    virtual int32_t Output(int32_t fd, const void *bytes, size_t n) = 0;

    // The calling process, its processor's clock (cycles), the others.
    virtual int32_t current() const = 0;
    virtual uint64_t Clock() const = 0;
    virtual bool IsLive(int64_t id) const = 0;
    // The options the calls answer from.
    virtual uint64_t mhz() const = 0;   // cycles per microsecond
    virtual int32_t guest_cpus() const = 0;  // processors the guest is told of (--cpus)
    virtual bool TracingCalls() const = 0;  // --trace-calls

    // Acts on processes and on the run.
    virtual int32_t Spawn(uint32_t entry, uint32_t arg) = 0;  // a new process, runnable
    virtual void Wait() = 0;                                  // zavi_wait of the calling process
    virtual void Suspend(int32_t id) = 0;
    virtual void Resume(int32_t id) = 0;
    virtual void EndProcess(int32_t id) = 0;                  // returned from its entry, or exit
    virtual void RequestSwitch() = 0;                         // at the next stop, pick again
    virtual void EndRun(int status) = 0;                      // exit_group
    virtual void StopCounting() = 0;                          // the reported figures end here
    virtual void MarkStretch() = 0;                           // the figures start again here
    virtual void CacheWord(uint32_t address, bool store) = 0; // a service's access to a word

    // The figures of the calling process; counted only while the figures
    // are counted (not after StopCounting).
    virtual void CountService(int32_t service) = 0;
    virtual void CountYield() = 0;
    virtual void CountMemfence() = 0;

    virtual std::string Where(uint32_t pc) const = 0;  // "function+0x10", or "no function"
    virtual void Note(const std::string &line) = 0;    // "zavi-sim: ..." on stderr
};

#endif
