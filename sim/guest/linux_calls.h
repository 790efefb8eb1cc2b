// zavi-sim: the Linux calls of a static glibc image (o32: the number in v0,
// the arguments in a0-a3 and at sp+16 and sp+20; the result in v0 with
// a3 = 0, or a positive errno in v0 with a3 = 1), as a table of calls by
// number, each with its name and the kinds of its arguments for the trace.
// Time is simulated: a process reads its own processor's clock. A buffer
// the guest names is checked whole against what it holds, and copied in
// bounded chunks, whatever length it gives.
#ifndef SIM_LINUX_CALLS_H
#define SIM_LINUX_CALLS_H

#include <stdint.h>

#include <set>

#include "guest/guest_context.h"

class LinuxCalls {
public:
    struct Args {
        uint32_t number, a0, a1, a2, a3;
        GuestContext *context;
        uint32_t Stack(uint32_t offset) const;  // the fifth and later arguments
    };
    // What a call gives back: a value, an errno, or nothing (the caller
    // has ended or the run is over).
    struct Result {
        enum Kind { kValue, kError, kNone } kind;
        uint32_t value;
    };
    using Handler = Result (*)(const Args &);

    // On the context's calling process; traced with --trace-calls.
    void Call(GuestContext &context);
    // The name of a call carried out, or nullptr.
    static const char *Name(uint32_t number);

    static constexpr size_t kNamedRefusals = 16;  // distinct calls refused that are named

private:
    std::set<uint32_t> refused_;  // calls refused with ENOSYS and named, each once
    bool refusals_unnamed_ = false;  // the line saying further ones are not named was written
};

#endif
