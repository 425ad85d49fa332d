#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/core/error.h"

namespace platform::image {

// Admission to picture work for the whole process, so that what pictures cost is bounded by
// settings, not by how many requests and jobs arrive at once:
//   - slots: pictures worked on at once (CPU);
//   - heavy slots: of those, how many may be big (many pixels, or much held while decoding), so
//     that a burst of big pictures never takes every slot and small ones never wait behind them;
//   - a memory budget for what a decoder must hold whole (progressive JPEG coefficients,
//     interlaced PNG pixels). A picture that can never fit is refused at once. The budget is
//     split: big holders share three quarters, small ones the rest, so each waits only for its
//     own kind.
class WorkGate {
public:
    struct Settings {
        int slots = 1;
        std::uint64_t memory_budget = 256ULL << 20U;
        // A picture with more pixels than this is heavy.
        std::uint64_t heavy_pixels = 40'000'000;
    };
    // Told when pictures start and stop waiting or running (for metrics); may be empty.
    struct Observer {
        std::function<void(int)> waiting; // +1 / -1
        std::function<void(int)> running; // +1 / -1
    };
    using Clock = std::chrono::steady_clock;

    explicit WorkGate(Settings settings, Observer observer = {});
    WorkGate(const WorkGate&) = delete;
    WorkGate& operator=(const WorkGate&) = delete;

    const Settings& settings() const { return settings_; }
    int heavy_slots() const { return heavy_slots_; }

    // One picture's hold on the gate; leaving its scope gives back all it took.
    class Pass {
    public:
        Pass() = default;
        Pass(Pass&& other) noexcept;
        Pass& operator=(Pass&& other) noexcept;
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        ~Pass();

        bool holds_slot() const { return has_slot_; }

    private:
        friend class WorkGate;
        explicit Pass(WorkGate* gate) : gate_(gate) {}
        void release();

        WorkGate* gate_ = nullptr;
        bool has_slot_ = false;
        bool heavy_ = false;
        int spare_ = 0;
        std::uint64_t held_ = 0;
        bool big_holder_ = false;
    };

    // A slot, waiting until `deadline` at most. Fails with "busy" text when none came free or
    // `cancelled` said so. Work that must not delay others (work done ahead of requests) leaves
    // `spare` slots to them: it takes a slot only while more than `spare` are free, here and
    // when admit() takes one again.
    Result<Pass> enter(Clock::time_point deadline = Clock::time_point::max(),
                       const std::function<bool()>& cancelled = {}, int spare = 0);

    // Admits the picture `pass` works on: `pixels` as stored, `held_bytes` that its decoder
    // holds whole. A heavy picture gives its slot back while it waits for a heavy one, so the
    // slot serves small pictures meanwhile.
    Status admit(Pass& pass, std::uint64_t pixels, std::uint64_t held_bytes,
                 Clock::time_point deadline = Clock::time_point::max(),
                 const std::function<bool()>& cancelled = {});

    // Bytes of the budget taken now.
    std::uint64_t held_now() const;

private:
    // Waits for `ready` under `lock` until the deadline, waking now and then to ask `cancelled`.
    template <typename Ready>
    bool wait(std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
              const std::function<bool()>& cancelled, Ready ready);
    // wait() counted as waiting for the observer.
    bool wait_counted(std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                      const std::function<bool()>& cancelled, const std::function<bool()>& ready);
    // A free slot for `pass`, waited for.
    Status take_slot(std::unique_lock<std::mutex>& lock, Pass& pass, Clock::time_point deadline,
                     const std::function<bool()>& cancelled);
    void give_back(Pass& pass);

    Settings settings_;
    Observer observer_;
    int heavy_slots_;
    std::uint64_t big_pool_;
    std::uint64_t small_pool_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int free_slots_;
    int free_heavy_;
    std::uint64_t big_used_ = 0;
    std::uint64_t small_used_ = 0;
};

} // namespace platform::image
