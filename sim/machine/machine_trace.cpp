// zavi-sim: the machine's side of --trace. The run loop and the hooks call
// these only when a timeline is attached (a branch on the pointer), so a
// run without --trace is the run it always was; with one, the timeline is
// told what the machine sees and changes nothing of the run's figures.
#include "machine/machine.h"

#include "zavi.h"
#include "zavi_marks.h"
#include "zavi_wait_points.h"

SimTrace &Machine::StartTrace(uint64_t resolution, uint64_t cap) {
    timeline_ = std::make_unique<SimTrace>(image_.functions(), options_.mhz, resolution, cap);
    trace_ = timeline_.get();
    trace_->Start(0, processors_[0].clock());
    return *trace_;
}

std::vector<uint64_t> Machine::Clocks() const {
    std::vector<uint64_t> clocks;
    for (const Processor &p : processors_) clocks.push_back(p.clock());
    return clocks;
}

// At the start of a block that runs, before its cycles are added: the
// clock is where the previous block (and its accesses) ended.
void Machine::TraceBlock(uint32_t address, int32_t f) {
    const uint64_t clock = running_->clock();
    if (trace_->Moved(current(), f)) trace_->Block(current(), address, f, Reg(UC_MIPS_REG_RA), clock);
    if (caches_ && trace_->CounterDue(current(), clock)) TraceCounters(current(), clock);
}

// Process p's counts so far, summed over its phases, for the interval that ends at clock.
void Machine::TraceCounters(int32_t p, uint64_t clock) {
    TraceCounts total;
    for (size_t phase = 0; phase < phases_.names.size(); ++phase) {
        const CacheCounts &c = processors_[p].cache_counts(*caches_, phase);
        total.l1 += c.misses;
        total.l2 += c.l2.misses;
        total.l3 += c.l3.misses;
        total.transfers += c.transfers;
        total.upgrades += c.upgrades;
        total.bandwidth_waits += c.wait_l3 + c.wait_memory;
    }
    trace_->Counter(p, clock, total);
}

// A process ends: the rest of its last interval is counted first.
void Machine::TraceEnd(int32_t p) {
    const uint64_t clock = processors_[p].clock();
    if (caches_ && !trace_->stopped()) TraceCounters(p, clock);
    trace_->End(p, clock);
}

// The services that are marks on the timeline, at the clock of their call; and the increments that may be
// a barrier's arrival.
void Machine::TraceService(int32_t service) {
    const uint64_t clock = running_->clock();
    switch (service) {
        case Services::kMark: trace_->Mark(current(), zavi_timeline::MarkName(ZAVI_TRACE_MARK), clock); break;
        case Services::kMarkId:
            trace_->Mark(current(), zavi_timeline::MarkName(ZAVI_TRACE_MARK_ID), clock,
                         zavi_mark_id(static_cast<int32_t>(Reg(UC_MIPS_REG_A0))));
            break;
        case Services::kFinish: trace_->Mark(current(), zavi_timeline::MarkName(ZAVI_TRACE_FINISH), clock); break;
        case Services::kWait: trace_->Joining(current(), clock); break;
        case Services::kFetchOp:
            if (static_cast<int32_t>(Reg(UC_MIPS_REG_A0)) == ZAVI_FETCH_INC) trace_->Arrival(current(), Reg(UC_MIPS_REG_A1));
            break;
        default: break;
    }
}

// The reported figures end, or the run: so does the timeline, each process at its clock.
void Machine::TraceStop() {
    if (trace_->stopped()) return;
    const std::vector<uint64_t> clocks = Clocks();
    for (size_t p = 0; caches_ && p < clocks.size(); ++p)
        if (!scheduler_[static_cast<int32_t>(p)].ended) TraceCounters(static_cast<int32_t>(p), clocks[p]);
    trace_->Stop(clocks);
}
