// zavi-sim: the zavi_ services, taken over at their entry points: a call
// (or a tail call) of one arrives at its first instruction with the
// arguments in a0-a3 and the return address in ra; the simulator carries it
// out, puts the result in v0 and goes on at ra. The native bodies never run.
#ifndef SIM_SERVICES_H
#define SIM_SERVICES_H

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "guest/elf_image.h"
#include "guest/guest_context.h"
#include "zavi_marks.h"

class Services {
public:
    enum Service : int32_t {
        kInit, kSpawn, kWait, kYield, kFetchOp, kUnlockOp, kMemfence, kSelf, kGetNumCpus, kSuspend, kResume,
        kExit, kFinish, kPseudoreset, kSysconf, kAcquire, kRelease, kMark, kMarkId, kPreevent, kPostevent,
        kFastSimBegin, kFastSimEnd, kCount
    };

    // The entry points, by the image's symbols; the numbered marks' stretch
    // from the guest's environment (NAME=VALUE each, as the guest sees it).
    Services(const ElfImage &image, const std::vector<std::string> &env);
    // Of the host's environment (NAME=VALUE each, null-ended), the variables the guest's run-time reads (the
    // marks', zavi_marks.h), in the host's order: the guest is given these and no others.
    static std::vector<std::string> GuestEnvironment(const char *const *host);
    int32_t At(uint32_t address) const;        // the service whose entry point this is, or -1
    const std::vector<uint32_t> &entries() const { return entries_; }  // address per service, 0: absent
    static const char *Name(int32_t service);
    static std::vector<const char *> Names();

    // On the context's calling process; throws SimError for the guest's
    // own faults in a service (an unaligned or unmapped word). Counted, and
    // traced with --trace-calls.
    void CarryOut(GuestContext &context, int32_t service);

private:
    // The value returned at once, if any.
    std::optional<uint32_t> Perform(GuestContext &context, int32_t service);
    void EndThroughExit(GuestContext &context, int32_t status) const;
    std::optional<uint32_t> Mark(GuestContext &context);

    std::vector<uint32_t> entries_;
    std::vector<std::pair<uint32_t, int32_t>> by_address_;  // sorted
    uint32_t exit_ = 0;  // the program's exit()
    // The numbered marks: the next one's number, and the stretch from the
    // mark named by ZAVI_1 to the mark named by ZAVI_2 (zavi_marks.h).
    int32_t mark_ = 0;
    ZaviStretch stretch_;
};

#endif
