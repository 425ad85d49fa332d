/*
 * Limits how much picture work runs at once by three counts under one mutex: slots, permits for
 * heavy pictures, and bytes held while decoding. A caller gets a Pass with a slot from enter(),
 * then calls admit() once the picture's size is known to add the heavy permit and memory. The Pass
 * records what it took, and its release or destruction returns it all through give_back(), which
 * wakes the waiters. The gate must therefore outlive its passes.
 */
#include "platform/image/work_gate.h"

#include <algorithm>

#include <fmt/format.h>

namespace platform::image {

namespace {

// How often a waiter asks whether its client is still there.
constexpr auto kCancelPoll = std::chrono::milliseconds(100);

// The hooks are called with the gate's mutex held, so one that calls back into the gate would
// deadlock.
void tell(const std::function<void(int)>& hook, int delta) {
    if (hook) {
        hook(delta);
    }
}

// Rounds up, so one byte shows as 1 MiB rather than 0.
std::uint64_t mib(std::uint64_t bytes) {
    return (bytes + (1ULL << 20U) - 1) >> 20U;
}

} // namespace

// With 4 slots, 3 may be heavy, which leaves one for small pictures; a single slot serves both. A
// budget of 1000 MiB splits into 750 for big holders and 250 for small ones, and the small pool
// takes the division's remainder.
WorkGate::WorkGate(Settings settings, Observer observer)
    : settings_(settings), observer_(std::move(observer)),
      heavy_slots_(std::max(1, settings.slots - 1)), big_pool_(settings.memory_budget / 4 * 3),
      small_pool_(settings.memory_budget - settings.memory_budget / 4 * 3),
      free_slots_(std::max(1, settings.slots)), free_heavy_(heavy_slots_) {
    settings_.slots = free_slots_;
}

WorkGate::Pass::Pass(Pass&& other) noexcept
    : gate_(other.gate_), has_slot_(other.has_slot_), heavy_(other.heavy_), spare_(other.spare_),
      held_(other.held_), big_holder_(other.big_holder_) {
    // Without this both passes would give back the same slot and memory.
    other.gate_ = nullptr;
}

WorkGate::Pass& WorkGate::Pass::operator=(Pass&& other) noexcept {
    if (this != &other) {
        release();
        gate_ = other.gate_;
        has_slot_ = other.has_slot_;
        heavy_ = other.heavy_;
        spare_ = other.spare_;
        held_ = other.held_;
        big_holder_ = other.big_holder_;
        other.gate_ = nullptr;
    }
    return *this;
}

WorkGate::Pass::~Pass() {
    release();
}

void WorkGate::Pass::release() {
    if (gate_ != nullptr) {
        gate_->give_back(*this);
        gate_ = nullptr;
    }
}

// `ready` is tested before the cancel and the deadline, so something already free is taken even
// when the deadline has passed. Both callbacks run with the lock held; it is let go only while
// sleeping.
template <typename Ready>
bool WorkGate::wait(std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                    const std::function<bool()>& cancelled, Ready ready) {
    while (!ready()) {
        if (cancelled && cancelled()) {
            return false;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        // Nothing signals a cancel, so a wait that has one wakes at least every kCancelPoll to
        // ask.
        const auto until = cancelled ? std::min(deadline, now + kCancelPoll) : deadline;
        if (until == Clock::time_point::max()) {
            changed_.wait(lock);
        } else {
            changed_.wait_until(lock, until);
        }
    }
    return true;
}

Result<WorkGate::Pass> WorkGate::enter(Clock::time_point deadline,
                                       const std::function<bool()>& cancelled, int spare) {
    // Declared before the lock, so that a pass given up goes back after the lock is let go.
    Pass pass(this);
    // The slot is granted only while more than `spare` are free: with 1, the last free slot is
    // left to others. A value of at least the slot count can only end in a failure.
    pass.spare_ = std::max(0, spare);
    std::unique_lock lock(mutex_);
    if (auto taken = take_slot(lock, pass, deadline, cancelled); !taken) {
        return tl::unexpected(taken.error());
    }
    return pass;
}

bool WorkGate::wait_counted(std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                            const std::function<bool()>& cancelled,
                            const std::function<bool()>& ready) {
    // A caller counts as waiting even if it is served at once. The wait for memory in admit() is
    // not counted.
    tell(observer_.waiting, 1);
    const bool got = wait(lock, deadline, cancelled, ready);
    tell(observer_.waiting, -1);
    return got;
}

Status WorkGate::take_slot(std::unique_lock<std::mutex>& lock, Pass& pass,
                           Clock::time_point deadline, const std::function<bool()>& cancelled) {
    if (!wait_counted(lock, deadline, cancelled, [&] { return free_slots_ > pass.spare_; })) {
        return fail("picture work is busy: no slot came free in time");
    }
    --free_slots_;
    pass.has_slot_ = true;
    tell(observer_.running, 1);
    return {};
}

Status WorkGate::admit(Pass& pass, std::uint64_t pixels, std::uint64_t held_bytes,
                       Clock::time_point deadline, const std::function<bool()>& cancelled) {
    // Over a quarter of the small pool counts as big: with pools of 750 and 250 MiB, 60 MiB is
    // drawn from the small one and 70 from the big one.
    const bool big_holder = held_bytes > small_pool_ / 4;
    const std::uint64_t pool = big_holder ? big_pool_ : small_pool_;
    // More than the whole pool could never be granted, so it is refused at once instead of waiting
    // out the deadline.
    if (held_bytes > pool) {
        return fail(fmt::format("picture needs {} MiB held whole to decode, more than the "
                                "image_memory_mb budget allows ({} MiB)",
                                mib(held_bytes), mib(pool)));
    }
    const bool heavy = pixels > settings_.heavy_pixels || big_holder;
    std::unique_lock lock(mutex_);
    if (heavy && !pass.heavy_) {
        if (free_heavy_ == 0) {
            // Wait without a slot, so small pictures keep one meanwhile.
            if (pass.has_slot_) {
                pass.has_slot_ = false;
                ++free_slots_;
                tell(observer_.running, -1);
                changed_.notify_all();
            }
            if (!wait_counted(lock, deadline, cancelled, [&] { return free_heavy_ > 0; })) {
                return fail("picture work is busy: no slot for a big picture came free in time");
            }
        }
        --free_heavy_;
        pass.heavy_ = true;
    }
    if (!pass.has_slot_) {
        // If this fails, the heavy permit stays on the pass until the pass is released.
        if (auto taken = take_slot(lock, pass, deadline, cancelled); !taken) {
            return taken;
        }
    }
    if (held_bytes > 0) {
        std::uint64_t& used = big_holder ? big_used_ : small_used_;
        if (!wait(lock, deadline, cancelled, [&] { return used + held_bytes <= pool; })) {
            return fail("picture work is busy: the image memory budget did not free in time");
        }
        used += held_bytes;
        pass.held_ += held_bytes;
        pass.big_holder_ = big_holder;
    }
    return {};
}

void WorkGate::give_back(Pass& pass) {
    {
        std::lock_guard lock(mutex_);
        if (pass.has_slot_) {
            ++free_slots_;
            tell(observer_.running, -1);
        }
        if (pass.heavy_) {
            ++free_heavy_;
        }
        (pass.big_holder_ ? big_used_ : small_used_) -= pass.held_;
        // Cleared so that giving back the same pass again would return nothing twice.
        pass.has_slot_ = false;
        pass.heavy_ = false;
        pass.held_ = 0;
    }
    // Waiters for slots, heavy permits and memory share one condition variable, so all are woken;
    // a single wake-up could go to one that still cannot proceed.
    changed_.notify_all();
}

std::uint64_t WorkGate::held_now() const {
    std::lock_guard lock(mutex_);
    return big_used_ + small_used_;
}

} // namespace platform::image
