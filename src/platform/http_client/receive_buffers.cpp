/*
 * Keeps emptied strings on a stack under one mutex, the newest taken first. The byte total changes
 * together with the list under that lock, so it equals the capacities held.
 */
#include "platform/http_client/receive_buffers.h"

#include <utility>

namespace platform::http_client {

std::string ReceiveBuffers::take() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) {
        return {};
    }
    std::string buffer = std::move(idle_.back());
    idle_.pop_back();
    idle_bytes_ -= buffer.capacity();
    return buffer;
}

void ReceiveBuffers::give_back(std::string buffer) noexcept {
    buffer.clear();
    const std::size_t capacity = buffer.capacity();
    if (capacity > bounds_.max_each || capacity < bounds_.min_each) {
        return;
    }
    try {
        std::lock_guard lock(mutex_);
        // With the default bounds and 40 MiB idle, a 16 MiB buffer is freed, since 56 exceeds 48.
        if (idle_.size() >= bounds_.max_count || idle_bytes_ + capacity > bounds_.max_total) {
            return;
        }
        // Added before it is counted: if push_back throws, the total is still right.
        idle_.push_back(std::move(buffer));
        idle_bytes_ += capacity;
    } catch (...) {
        // Out of memory for the list: the buffer is freed instead.
    }
}

std::size_t ReceiveBuffers::idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

std::size_t ReceiveBuffers::idle_bytes() const {
    std::lock_guard lock(mutex_);
    return idle_bytes_;
}

} // namespace platform::http_client
