#pragma once

// Reply bodies received into buffers that keep their pages between requests. A download of a
// few megabytes into a fresh buffer costs more than the copy: the buffer doubles as it fills
// (each step copying what came so far), and every block past malloc's mmap threshold is a fresh
// mapping whose pages all fault on first touch. A kept buffer is already mapped and faulted in,
// so the body is copied once, from curl's receive buffer into place.

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/sizes.h"

namespace platform::http_client {

class ReceiveBuffers {
public:
    struct Bounds {
        // Buffers kept idle at most, and the bytes of capacity they may hold together. A buffer
        // larger than `max_each` is freed when given back: one huge download keeps nothing.
        std::size_t max_count = 8;
        std::size_t max_each = 16 * platform::kMiB;
        std::size_t max_total = 48 * platform::kMiB;
        // A smaller buffer is not worth keeping: malloc hands it out from pages it keeps anyway.
        std::size_t min_each = 64 * platform::kKiB;
    };

    ReceiveBuffers() = default;
    explicit ReceiveBuffers(Bounds bounds) : bounds_(bounds) {}
    ReceiveBuffers(const ReceiveBuffers&) = delete;
    ReceiveBuffers& operator=(const ReceiveBuffers&) = delete;

    // An empty buffer, with the capacity of the one given back last (or none).
    std::string take();
    // `buffer` kept for the next take() when it fits the bounds, else freed.
    void give_back(std::string buffer) noexcept;

    // Buffers idle now and their capacity in bytes (for tests and metrics).
    std::size_t idle_count() const;
    std::size_t idle_bytes() const;

private:
    Bounds bounds_;
    mutable std::mutex mutex_;
    std::vector<std::string> idle_;
    std::size_t idle_bytes_ = 0;
};

// Bytes taken from a ReceiveBuffers, given back when this goes: a download held for as long as
// its picture is worked on.
class PooledBytes {
public:
    PooledBytes() = default;
    PooledBytes(ReceiveBuffers* pool, std::string bytes) : pool_(pool), bytes_(std::move(bytes)) {}
    ~PooledBytes() { reset(); }
    PooledBytes(PooledBytes&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), bytes_(std::move(other.bytes_)) {}
    PooledBytes& operator=(PooledBytes&& other) noexcept {
        if (this != &other) {
            reset();
            pool_ = std::exchange(other.pool_, nullptr);
            bytes_ = std::move(other.bytes_);
        }
        return *this;
    }
    PooledBytes(const PooledBytes&) = delete;
    PooledBytes& operator=(const PooledBytes&) = delete;

    const std::string& bytes() const { return bytes_; }
    // The bytes themselves, for a reply that sends them on; the pool does not get them back.
    std::string release() {
        pool_ = nullptr;
        return std::move(bytes_);
    }
    void reset() noexcept {
        if (pool_ != nullptr) {
            pool_->give_back(std::move(bytes_));
            pool_ = nullptr;
        }
        bytes_.clear();
    }

private:
    ReceiveBuffers* pool_ = nullptr;
    std::string bytes_;
};

} // namespace platform::http_client
