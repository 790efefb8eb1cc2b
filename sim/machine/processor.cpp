// zavi-sim: a simulated processor's acts that are not at every block or access (see processor.h).
#include "machine/processor.h"

#include <utility>

Processor::Processor(int32_t id, const ProcessorParts &parts, uint64_t clock, uc_context *context,
                     ProcessFigures figures, int32_t cache_index, bool counting)
    : id_(id),
      memory_(parts.memory),
      phase_of_(parts.phase_of->data()),
      cache_index_(cache_index),
      context_(context),
      clock_(clock),
      figures_(std::move(figures)),
      counting_(counting),
      counts_taken_(!counting) {  // one that never counts has nothing to take
    if (parts.core && parts.memory) core_.emplace(*parts.core, *parts.memory, cache_index);
    figures_.stretch_start = clock;
}

Processor::~Processor() {
    if (context_) uc_context_free(context_);  // the run is over: a refusal would have no one to tell
}

uc_err Processor::FreeContext() {
    const uc_err err = context_ ? uc_context_free(context_) : UC_ERR_OK;
    context_ = nullptr;
    return err;
}

void Processor::ServiceWord(uint32_t address, bool store) {
    // The run-time's phase: a service is the run-time's work.
    if (memory_) clock_ = memory_->Access(cache_index_, 0, clock_, address, 4, store);
}

void Processor::Drain() {
    if (core_) clock_ = core_->Drain(clock_);
}

void Processor::Skip(uint64_t times, uint64_t cycles, uint64_t instructions, const std::vector<BlockFigures> &blocks) {
    if (core_)
        clock_ = core_->Skip(clock_, times * instructions, times * cycles);
    else
        clock_ += times * cycles;
    uint64_t tail = 0;  // the run-time's instructions after the iteration's last other block
    bool all_runtime = true;
    for (const BlockFigures &f : blocks) {
        if (f.category == kRuntime) {
            tail += f.instructions;
        } else {
            tail = 0;
            all_runtime = false;
        }
    }
    spin_ = all_runtime ? spin_ + times * instructions : tail;
    phase_ = phase_of_[blocks.back().function];
    if (!counting_) return;
    for (const BlockFigures &f : blocks)
        Tally(f.function, f.category, times * f.instructions, times * f.loads, times * f.stores);
}

void Processor::StopCounting(const MemorySystem *caches) {
    if (!counting_) return;
    counting_ = false;
    stretch_end_ = clock_;
    TakeCounts(caches);
}

void Processor::ClearFigures() {
    if (core_) core_->ClearCounts();
    figures_.Clear(clock_);
}

void Processor::TakeCounts(const MemorySystem *caches) {
    if (counts_taken_) return;
    counts_taken_ = true;
    for (size_t phase = 0; caches && cache_index_ >= 0 && phase < figures_.cache.size(); ++phase)
        figures_.cache[phase] = caches->counts(cache_index_, phase);
    if (core_) figures_.core = core_->counts();
}
