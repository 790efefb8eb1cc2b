// zavi-sim: a simulated processor, the one part that moves its time. It holds what its process needs while it
// runs and while it waits for its turn: its clock (cycles), the cycles it has spun in the run-time, where its
// quantum started, its core (a core with time, or none: a blocking processor, which waits for every access),
// its slot in the memory system (its cache index), its registers while it is off the engine, and its figures.
//
// Its clock moves only by these acts: a block's issue (Block), an access (Access, ServiceWord), the end of
// what its core has in flight (Drain), a fast-forwarded loop (Skip), and a wait until a time (WaitUntil: a
// zavi_wait's end, a resume); SwitchIn starts its quantum. tests/tools/sim_clock_test.py holds sim/ to that.
//
// Counting: its figures are taken while the program runs. Once the program asks for the end (StopCounting)
// they stop where its clock is, with its core's and its cache's counts as they are then, and nothing is added
// to them after; a processor made after the end counts nothing. The end stops the figures, not time: a block
// and an access take what they take after it as before.
#ifndef SIM_PROCESSOR_H
#define SIM_PROCESSOR_H

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <vector>

#include <unicorn/unicorn.h>

#include "core/core.h"
#include "core/memory_port.h"
#include "core/scheduler.h"
#include "core/text_table.h"
#include "memory/memory_system.h"
#include "output/figures.h"

// What every processor of a machine is made with.
struct ProcessorParts {
    MemoryPort *memory = nullptr;      // the memory system; none without a cache
    const CoreConfig *core = nullptr;  // a core with time for each processor (with a memory system only), or none
    const std::vector<uint16_t> *phase_of = nullptr;  // per function: the phase its accesses count in
};

class Processor {
public:
    // The processor of process `id`, its clock at `clock` and its figures starting there; `context` (freed with
    // it) holds its registers while it is off the engine, `cache_index` is its slot in the memory system.
    Processor(int32_t id, const ProcessorParts &parts, uint64_t clock, uc_context *context, ProcessFigures figures,
              int32_t cache_index, bool counting);
    ~Processor();
    Processor(const Processor &) = delete;
    Processor &operator=(const Processor &) = delete;

    int32_t id() const { return id_; }
    int32_t cache_index() const { return cache_index_; }
    bool has_core() const { return core_.has_value(); }
    // `cycles` of this processor's time in the unit of a block's (BlockFigures::cycles): thousandths, less those
    // already carried, on a core that counts them so.
    uint64_t BlockTimeRoom(uint64_t cycles) const { return core_ ? core_->TimeRoom(cycles) : cycles; }
    uc_context *context() const { return context_; }
    // Its process has ended and is off the engine: its registers are not needed again. The engine's answer.
    [[nodiscard]] uc_err FreeContext();

    // Its time.
    uint64_t clock() const { return clock_; }
    uint64_t spin() const { return spin_; }
    uint64_t quantum_used() const { return clock_ - quantum_start_; }
    bool QuantumOver(uint64_t quantum) const { return quantum_used() >= quantum; }
    // Whether nothing is in flight: then a block takes its cycles alone and a load that hits changes nothing.
    bool Quiescent() const { return !core_ || core_->Quiescent(clock_); }

    // The acts that move it. A block starts (b: its figures; none: `size` bytes of code outside the text, of no
    // function): it issues (on the core, or an instruction a cycle), its spin goes on in the run-time and ends
    // elsewhere, and the figures count it. Returns its instructions. Called at every block.
    uint32_t Block(const BlockFigures *b, uint32_t size);
    // A load or store of the current block (the read half of an sc is none): through the core, or waited for.
    // Called at every access.
    void Access(uint32_t address, uint32_t bytes, bool store);
    // A word of the run-time's that a service reads or writes: waited for (the core has been drained).
    void ServiceWord(uint32_t address, bool store);
    // A point that orders memory (a sync, a service, a Linux call, the process's end): what the core has in
    // flight ends first.
    void Drain();
    // `times` iterations of a recorded loop, fast-forwarded from a quiescent state: its blocks (their figures
    // in order) took `cycles` and `instructions` each, with its loads' hits. As if each block had started that
    // many times: the accesses that follow count in the last one's phase (the memory system's side of the
    // loads is the caller's).
    void Skip(uint64_t times, uint64_t cycles, uint64_t instructions, const std::vector<BlockFigures> &blocks);
    void WaitUntil(uint64_t clock) { clock_ = std::max(clock_, clock); }
    void SwitchIn() { quantum_start_ = clock_; }  // its process is picked to run: its quantum starts now

    // Its figures.
    bool counting() const { return counting_; }
    template <class Fn>
    void Count(Fn add) {
        if (counting_) add(figures_.counts);
    }
    // The program has asked for the end: the figures stop here (again: nothing).
    void StopCounting(const MemorySystem *caches);
    // The reported stretch starts again at its clock: the figures and its core's counts are cleared (the
    // memory system's are its owner's to clear).
    void ClearFigures();
    // Its core's and its cache's counts (caches: the memory system, or none) into its figures, once: at the
    // end, when its cache index goes to another process, and for the report.
    void TakeCounts(const MemorySystem *caches);
    // Its cache's counts in a phase: the memory system's, or once taken, its figures'.
    const CacheCounts &cache_counts(const MemorySystem &caches, size_t phase) const {
        return counts_taken_ ? figures_.cache[phase] : caches.counts(cache_index_, phase);
    }
    uint64_t stretch_cycles() const { return stretch_end_.value_or(clock_) - figures_.stretch_start; }
    ProcessFigures &figures() { return figures_; }
    const ProcessFigures &figures() const { return figures_; }

private:
    bool ScRead(bool store);  // whether this read of the block's is the engine's read of an sc
    void Tally(int32_t function, Category category, uint64_t instructions, uint64_t loads, uint64_t stores);

    int32_t id_;
    MemoryPort *memory_;
    const uint16_t *phase_of_;  // per function
    int32_t cache_index_;
    uc_context *context_;
    std::optional<Core> core_;
    uint64_t clock_;
    uint64_t spin_ = 0;
    uint64_t quantum_start_ = 0;
    // The current block's: the phase its accesses count in (its function's), the reads that are an sc's (see
    // BlockFigures), the reads and (with a core) the accesses so far.
    uint32_t phase_ = 0;
    uint32_t sc_reads_ = 0, reads_in_block_ = 0, accesses_in_block_ = 0;
    ProcessFigures figures_;
    bool counting_;
    bool counts_taken_ = false;
    std::optional<uint64_t> stretch_end_;  // where the figures stopped, once the program asked for the end
};

inline uint32_t Processor::Block(const BlockFigures *b, uint32_t size) {
    const uint32_t n = b ? b->instructions : size / 4;
    const Category category = b ? b->category : kRest;
    if (core_)
        clock_ = core_->BeginBlock(clock_, b ? b->timing : nullptr, n, b ? b->cycles : core_->config().BlockCycles(n));
    else
        clock_ += n;
    accesses_in_block_ = 0;
    spin_ = category == kRuntime ? spin_ + n : 0;
    const int32_t function = b ? b->function : 0;
    phase_ = phase_of_[function];
    sc_reads_ = b ? b->sc_reads : 0;
    reads_in_block_ = 0;
    if (counting_) Tally(function, category, n, b ? b->loads : 0, b ? b->stores : 0);
    return n;
}

inline bool Processor::ScRead(bool store) {
    if (!sc_reads_ || store) return false;
    const uint32_t r = reads_in_block_++;
    return r < 32 && (sc_reads_ >> r & 1);
}

inline void Processor::Access(uint32_t address, uint32_t bytes, bool store) {
    if (core_) {
        const uint32_t k = accesses_in_block_++;
        if (!ScRead(store)) clock_ = core_->Access(phase_, clock_, k, address, bytes, store);
    } else if (!ScRead(store)) {
        clock_ = memory_->Access(cache_index_, phase_, clock_, address, bytes, store);
    }
}

inline void Processor::Tally(int32_t function, Category category, uint64_t instructions, uint64_t loads,
                             uint64_t stores) {
    FunctionCounts &f = figures_.per_function[static_cast<size_t>(function)];
    f.instructions += instructions;
    f.loads += loads;
    f.stores += stores;
    figures_.counts.instructions[category] += instructions;
    figures_.counts.loads += loads;
    figures_.counts.stores += stores;
}

// The machine's processors by process id. They never move (a deque adds at its end in place), so that a
// reference to one stays good as others are added.
class ProcessorTable final : public ProcessorClocks {
public:
    explicit ProcessorTable(const ProcessorParts &parts) : parts_(parts) {}

    // The next process's: its id is the count so far.
    Processor &Add(uint64_t clock, uc_context *context, ProcessFigures figures, int32_t cache_index, bool counting) {
        return processors_.emplace_back(static_cast<int32_t>(processors_.size()), parts_, clock, context,
                                        std::move(figures), cache_index, counting);
    }
    Processor &operator[](int32_t id) { return processors_[static_cast<size_t>(id)]; }
    const Processor &operator[](int32_t id) const { return processors_[static_cast<size_t>(id)]; }
    size_t size() const { return processors_.size(); }
    std::deque<Processor>::iterator begin() { return processors_.begin(); }
    std::deque<Processor>::iterator end() { return processors_.end(); }
    std::deque<Processor>::const_iterator begin() const { return processors_.begin(); }
    std::deque<Processor>::const_iterator end() const { return processors_.end(); }

    // The scheduler's view.
    uint64_t clock(int32_t id) const override { return (*this)[id].clock(); }
    uint64_t spin(int32_t id) const override { return (*this)[id].spin(); }
    void WaitUntil(int32_t id, uint64_t clock) override { (*this)[id].WaitUntil(clock); }

private:
    ProcessorParts parts_;
    std::deque<Processor> processors_;
};

#endif
