// zavi-sim: the core's time (see core.h).
#include "core/core.h"

#include <algorithm>

namespace {

// Turns a block's instruction counts into issue time, then moves a processor's clock through that
// block's accesses with misses and stores still in flight. BeginBlock must come before the block's
// accesses: it closes the previous block, waits where the window demands it and charges the issue.
// Access then finds the issue cycle, asks the memory for the end and books that end as a miss, a
// buffer entry or a wait. Later calls read those booked ends and move the clock only when
// something needs them. Drain waits for all of them and empties the tables.
uint64_t Ceil(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// "0.5" from 500 thousandths.
std::string Millis(uint64_t m) {
    std::string text = std::to_string(m / 1000);
    if (const uint64_t frac = m % 1000) {
        // Adding 1000 keeps the leading zeros of the fraction: 1005 gives frac 5, then "1005",
        // then "005", so the text is "1.005". A nonzero frac leaves a digit that stops the
        // trimming.
        std::string digits = std::to_string(1000 + frac).substr(1);
        while (digits.back() == '0') digits.pop_back();
        text.append(".").append(digits);
    }
    return text;
}

}  // namespace

// The classes overlap, so the slowest one sets the time instead of their sum. With width 4, 10
// others and 3 multiplies at 500 thousandths, whole cycles give max(1, 3, 2) = 3. The fractional
// form gives max(2500, 1500) = 2500 thousandths, if block_millicycles is no larger.
uint32_t CoreConfig::BlockCycles(const BlockTiming &t) const {
    if (Fractional())
        return static_cast<uint32_t>(std::max({block_millicycles, t.others * uint64_t{1000} / width,
                                               t.fp_add * fp_add_millicycles, t.fp_multiply * fp_multiply_millicycles,
                                               t.fp_divide * fp_divide_millicycles}));
    const uint64_t cycles = std::max({uint64_t{1}, Ceil(t.others, width), Ceil(t.fp_add * fp_add_millicycles, 1000),
                                      Ceil(t.fp_multiply * fp_multiply_millicycles, 1000),
                                      Ceil(t.fp_divide * fp_divide_millicycles, 1000)});
    return static_cast<uint32_t>(cycles);
}

uint32_t CoreConfig::BlockCycles(uint32_t instructions) const {
    if (Fractional()) return static_cast<uint32_t>(std::max(block_millicycles, instructions * uint64_t{1000} / width));
    return static_cast<uint32_t>(std::max<uint64_t>(1, Ceil(instructions, width)));
}

std::string CoreConfig::Text() const {
    std::string text = "core: width " + std::to_string(width);
    if (Fractional()) text.append(", block ").append(Millis(block_millicycles));
    text.append(", fp add ").append(Millis(fp_add_millicycles));
    text.append(" multiply ").append(Millis(fp_multiply_millicycles));
    text.append(" divide ").append(Millis(fp_divide_millicycles));
    text.append(", window ").append(std::to_string(window));
    text.append(", misses ").append(std::to_string(outstanding_misses));
    text.append(", store buffer ").append(std::to_string(store_buffer));
    if (refetch_stores) text.append(", stores refetched as they leave");
    if (set_misses) text.append(set_dirty_only ? ", dirty misses a set " : ", misses a set ").append(std::to_string(set_misses));
    return text;
}

Core::Core(const CoreConfig &config, MemoryPort &memory, int32_t slot)
    : config_(config), memory_(memory), slot_(slot), hit_cycles_(memory.l1_cycles()), stores_(config.store_buffer) {
    // Room beyond the miss bound, because ended misses stay in the table until the head passes
    // them and Complete erases them.
    misses_.reserve(2 * config.outstanding_misses + 64);
    if (config.refetch_stores) store_access_.resize(config.store_buffer);
    // An end of 0 is never later than an issue cycle, so every fill buffer starts free.
    if (config.set_misses) set_done_.assign(size_t{memory.l1_sets()} * config.set_misses, 0);
}

// Only finds the cycle and takes no buffer; the caller books the miss with RecordSetMiss once its
// end is known. With two buffers ending at 120 and 150, an issue at 100 gives 120, and one at 130
// goes at once.
uint64_t Core::WaitForSet(uint64_t issue, uint32_t address) {
    const uint64_t *d = set_done_.data() + size_t{memory_.L1Set(address)} * config_.set_misses;
    uint64_t first = UINT64_MAX;
    for (size_t i = 0; i < config_.set_misses; ++i) {
        if (d[i] <= issue) return issue;  // a free fill buffer
        first = std::min(first, d[i]);
    }
    ++counts_.set;
    return first;
}

// Overwrites the earliest end, which is the buffer WaitForSet found free or waited for: {120, 150}
// with a new end of 180 becomes {180, 150}.
void Core::RecordSetMiss(uint32_t address, uint64_t done) {
    uint64_t *d = set_done_.data() + size_t{memory_.L1Set(address)} * config_.set_misses;
    *std::min_element(d, d + config_.set_misses) = done;
}

// Carries pending ends over the block just finished. It runs only when the next block begins,
// because the masks in the timing name registers as they stood at the block's start, and
// AddressReady needs that state until the last access.
void Core::SettleRegisters() {
    if (!timing_) return;
    const BlockTiming &t = *timing_;
    // The common case: nothing the block's writes come from is pending, so each written register is ready.
    if ((pending_ & t.write_regs) == 0 && (loaded_ & t.write_loads) == 0) {
        pending_ &= ~t.written;
        return;
    }
    // All values are computed before any is stored: if a block swaps $4 and $5, storing $4 first
    // would give $5 the wrong end. A value of 0 means nothing pending feeds the register.
    std::array<uint64_t, 32> value{};
    for (size_t w = 0; w < t.writes.size(); ++w) {
        const RegisterWrite &write = t.writes[w];
        uint64_t v = 0;
        for (uint32_t regs = write.regs & pending_; regs; regs &= regs - 1) v = std::max(v, ready_[__builtin_ctz(regs)]);
        for (uint32_t loads = write.loads & loaded_; loads; loads &= loads - 1)
            v = std::max(v, load_done_[__builtin_ctz(loads)]);
        value[w] = v;
    }
    for (size_t w = 0; w < t.writes.size(); ++w) {
        const uint32_t bit = uint32_t{1} << t.writes[w].reg;
        if (value[w]) {
            ready_[t.writes[w].reg] = value[w];
            pending_ |= bit;
        } else {
            pending_ &= ~bit;
        }
    }
}

// The previous block's trailing sync drains first, while its timing is still current; settling
// then finds nothing pending. The core keeps the timing pointer until the next call, so the caller
// must keep the object alive that long.
uint64_t Core::BeginBlock(uint64_t now, const BlockTiming *timing, uint32_t instructions, uint32_t cycles) {
    if (timing_ && timing_->sync_after) now = Drain(now);
    SettleRegisters();
    timing_ = timing;
    loaded_ = 0;
    block_start_ = issued_;
    issued_ += instructions;
    // The oldest misses first: each one the window cannot pass holds this block back until it ends.
    while (miss_head_ < misses_.size()) {
        const Miss &m = misses_[miss_head_];
        if (m.done > now) {
            // The count includes the new block. With a window of 64 and a miss from a block that
            // began at 100, reaching 160 passes but reaching 170 waits. Later misses have no
            // smaller count, so the loop can stop here.
            if (m.issued + config_.window >= issued_) break;
            counts_.window += m.done - now;
            now = m.done;
        }
        ++miss_head_;
    }
    if (miss_head_ == misses_.size()) {
        misses_.clear();
        miss_head_ = 0;
    }
    // In thousandths, 2500 issues as 2 cycles and carries 500, so a second block of 2500 takes 3.
    const uint64_t whole = Whole(cycles);
    counts_.issue += whole;
    return now + whole;
}

// Returns 0 when no missing load feeds the address. Registers pending from earlier blocks and
// loads of this block are kept apart because the two masks index different tables.
uint64_t Core::AddressReady(const AccessTiming &a) const {
    uint64_t ready = 0;
    for (uint32_t regs = a.regs & pending_; regs; regs &= regs - 1) ready = std::max(ready, ready_[__builtin_ctz(regs)]);
    for (uint32_t loads = a.loads & loaded_; loads; loads &= loads - 1)
        ready = std::max(ready, load_done_[__builtin_ctz(loads)]);
    return ready;
}

uint64_t Core::Issue(uint64_t now, uint32_t k, bool store) {
    if (timing_ && k < timing_->accesses.size()) {
        const AccessTiming &a = timing_->accesses[k];
        // Draining clears the pending registers and loads, so the address wait below finds nothing
        // and the whole delay counts under fences.
        if (a.sync_before || a.fence) now = Drain(now);
        const uint64_t ready = AddressReady(a);
        if (ready > now) {
            counts_.address += ready - now;
            now = ready;
        }
    }
    if (config_.store_buffer == 0 || !(store || config_.refetch_stores)) return now;
    // With refetch_stores every access first lets the stores go that leave before it, so that a store's line
    // is looked for before the later accesses that issue after it has left.
    LeaveBuffer(now);
    if (store && store_count_ == stores_.size()) {  // full: the oldest store must drain first
        // LeaveBuffer has just stopped at an entry that leaves after now, so this difference
        // cannot go below zero.
        const uint64_t leave = OldestLeave(UINT64_MAX);
        counts_.stores += leave - now;
        now = leave;
        PopOldest();
    }
    return now;
}

void Core::LeaveBuffer(uint64_t now) {
    while (store_count_ && OldestLeave(now) <= now) PopOldest();
}

// The reference makes a raised time stick to the entry. If stores are due to leave at 100 and 105
// and the first refetches until 140, floor_ becomes 140 and the second leaves no earlier than
// that.
uint64_t Core::OldestLeave(uint64_t by) {
    uint64_t &leave = stores_[store_head_];
    if (!config_.refetch_stores) return leave;
    leave = std::max(leave, floor_);
    PendingStore &s = store_access_[store_head_];
    // Looking only once `by` reaches the leaving cycle matters: accesses issued before then may
    // still push the line out. The flag keeps the line from being fetched again on a later call.
    if (!s.checked && leave <= by) {
        s.checked = true;
        if (!memory_.HoldsForStore(slot_, s.address, s.bytes)) {
            ++counts_.refetches;
            const bool set_bound =
                config_.set_misses && (!config_.set_dirty_only || memory_.MissEvictsDirty(slot_, s.address));
            const uint64_t at = set_bound ? WaitForSet(leave, s.address) : leave;
            leave = std::max(leave, memory_.Access(slot_, s.phase, at, s.address, s.bytes, true));
            if (set_bound) RecordSetMiss(s.address, config_.set_dirty_only ? leave + memory_.write_back_cycles() : leave);
            floor_ = std::max(floor_, leave);
            last_store_ = std::max(last_store_, leave);
        }
    }
    return leave;
}

bool Core::MissSlotFree(uint64_t now) {
    // Ended misses may be in this count, so a small table settles the question without a scan;
    // otherwise only those still running are counted.
    if (misses_.size() - miss_head_ < config_.outstanding_misses) return true;
    return misses_in_flight(now) < config_.outstanding_misses;
}

// The misses are ordered by issue, not by end, so all are scanned: at 100, ends of 130 and 115
// give 115.
uint64_t Core::WaitForMissSlot(uint64_t now) {
    uint64_t first = UINT64_MAX;
    for (size_t m = miss_head_; m < misses_.size(); ++m)
        if (misses_[m].done > now) first = std::min(first, misses_[m].done);
    if (first == UINT64_MAX) return now;
    counts_.slots += first - now;
    return first;
}

uint64_t Core::Access(size_t phase, uint64_t now, uint32_t k, uint32_t address, uint32_t bytes, bool store) {
    uint64_t issue = Issue(now, k, store);
    // The memory is asked about a hit only when the slots are taken; a load that hits needs no
    // slot and goes on.
    if (!store && !MissSlotFree(issue) && !memory_.CommonHit(slot_, address, bytes)) issue = WaitForMissSlot(issue);
    const bool set_bound =
        config_.set_misses &&
        !(store ? memory_.HoldsForStore(slot_, address, bytes) : memory_.CommonHit(slot_, address, bytes)) &&
        (!config_.set_dirty_only || memory_.MissEvictsDirty(slot_, address));
    // A miss that finds its set's fill buffers taken goes to the memory when the first of them is free: its
    // data comes that much later, and the core goes on meanwhile.
    const uint64_t at = set_bound ? WaitForSet(issue, address) : issue;
    const uint64_t done = memory_.Access(slot_, phase, at, address, bytes, store);
    // Measured from `at`, so time spent waiting for a buffer does not make a quick answer look
    // like a miss. Complete measures from `issue`, so there the wait counts toward the load's
    // latency.
    if (set_bound && done > at + hit_cycles_) RecordSetMiss(address, config_.set_dirty_only ? done + memory_.write_back_cycles() : done);
    const uint64_t after = Complete(k, store, issue, done);
    // Complete has just appended this store as the newest entry, so its access goes at the same
    // index. A fence is waited for and leaves no entry.
    if (store && config_.refetch_stores && store_count_ && !Fence(k))
        store_access_[(store_head_ + store_count_ - 1) % stores_.size()] = {address, bytes, phase, false};
    return after;
}

uint64_t Core::Complete(uint32_t k, bool store, uint64_t issue, uint64_t done) {
    if (Fence(k) || (store && config_.store_buffer == 0)) {
        if (done > issue) (Fence(k) ? counts_.fences : counts_.stores) += done - issue;
        return std::max(issue, done);
    }
    if (store) {
        // The running maximum keeps departures in order: stores done at 150 and then 120 both
        // leave at 150. Issue has already made room for the new entry.
        last_store_ = std::max(last_store_, done);
        if (config_.refetch_stores) last_store_ = std::max(last_store_, last_miss_);
        stores_[(store_head_ + store_count_) % stores_.size()] = last_store_;
        ++store_count_;
        return issue;
    }
    if (done <= issue + hit_cycles_) return issue;  // a hit: its latency is the pipeline's
    // Dropped ones first, so that the table holds no more than the misses that can be in flight.
    if (miss_head_ > 0 && misses_.size() == misses_.capacity()) {
        misses_.erase(misses_.begin(), misses_.begin() + static_cast<ptrdiff_t>(miss_head_));
        miss_head_ = 0;
    }
    misses_.push_back({block_start_, done});
    last_miss_ = std::max(last_miss_, done);
    // The masks have 32 bits, and a shift by 32 or more would be undefined; later loads still
    // occupy the window and the miss slots.
    if (k < 32) {
        load_done_[k] = done;
        loaded_ |= uint32_t{1} << k;
    }
    return issue;
}

uint64_t Core::Drain(uint64_t now) {
    const uint64_t before = now;
    // Each store must pass through OldestLeave, since a refetch can push last_store_ beyond what
    // was booked at issue.
    if (config_.refetch_stores)
        while (store_count_) {
            OldestLeave(UINT64_MAX);
            PopOldest();
        }
    now = std::max(now, last_store_);
    for (size_t m = miss_head_; m < misses_.size(); ++m) now = std::max(now, misses_[m].done);
    for (uint32_t regs = pending_; regs; regs &= regs - 1) now = std::max(now, ready_[__builtin_ctz(regs)]);
    for (uint32_t loads = loaded_; loads; loads &= loads - 1) now = std::max(now, load_done_[__builtin_ctz(loads)]);
    misses_.clear();
    miss_head_ = 0;
    store_head_ = store_count_ = 0;
    pending_ = loaded_ = 0;
    counts_.fences += now - before;
    return now;
}

// Changes nothing, unlike Drain: entries that ended by `now` may remain in the tables, so each end
// is compared with the clock.
bool Core::Quiescent(uint64_t now) const {
    if (last_store_ > now) return false;
    if (config_.refetch_stores && store_count_) return false;  // a store's line may still be looked for
    for (size_t m = miss_head_; m < misses_.size(); ++m)
        if (misses_[m].done > now) return false;
    for (uint32_t regs = pending_; regs; regs &= regs - 1)
        if (ready_[__builtin_ctz(regs)] > now) return false;
    for (uint32_t loads = loaded_; loads; loads &= loads - 1)
        if (load_done_[__builtin_ctz(loads)] > now) return false;
    return true;
}

size_t Core::misses_in_flight(uint64_t now) const {
    size_t n = 0;
    for (size_t m = miss_head_; m < misses_.size(); ++m) n += misses_[m].done > now;
    return n;
}

size_t Core::stores_in_flight(uint64_t now) const {
    size_t n = 0;
    // Entries behind a refetched store keep their old times until they reach the head, so floor_
    // is applied here as well.
    for (size_t s = 0; s < store_count_; ++s) n += std::max(stores_[(store_head_ + s) % stores_.size()], floor_) > now;
    return n;
}
