#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <utility>

namespace platform {

// Bytes that a kind of work may hold in memory at once, over the whole process. Taking never
// waits: what does not fit now is refused, and the caller says so rather than take the memory.
class MemoryBudget {
public:
    explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Takes `bytes` when they fit under the limit with what is taken already.
    bool take(std::size_t bytes) {
        std::size_t used = used_.load(std::memory_order_relaxed);
        do {
            if (bytes > limit_ - std::min(used, limit_)) {
                return false;
            }
        } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
        return true;
    }
    void give_back(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

    std::size_t limit() const { return limit_; }
    std::size_t used() const { return used_.load(std::memory_order_relaxed); }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

// One holder's share of a budget, given back when it goes. Move-only.
class MemoryCharge {
public:
    MemoryCharge() = default;
    explicit MemoryCharge(MemoryBudget& budget) : budget_(&budget) {}
    MemoryCharge(MemoryCharge&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    MemoryCharge& operator=(MemoryCharge&& other) noexcept {
        if (this != &other) {
            release();
            budget_ = std::exchange(other.budget_, nullptr);
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    MemoryCharge(const MemoryCharge&) = delete;
    MemoryCharge& operator=(const MemoryCharge&) = delete;
    ~MemoryCharge() { release(); }

    // Holds `bytes` from now on: more is taken (false, and nothing changed, when it does not
    // fit), less given back. Without a budget every size fits.
    bool resize(std::size_t bytes) {
        if (budget_ == nullptr) {
            return true;
        }
        if (bytes > bytes_) {
            if (!budget_->take(bytes - bytes_)) {
                return false;
            }
        } else {
            budget_->give_back(bytes_ - bytes);
        }
        bytes_ = bytes;
        return true;
    }
    void release() {
        if (budget_ != nullptr && bytes_ > 0) {
            budget_->give_back(bytes_);
        }
        bytes_ = 0;
    }
    std::size_t bytes() const { return bytes_; }

private:
    MemoryBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
};

} // namespace platform
