#include "platform/http_client/handle_pool.h"

#include <utility>

namespace platform::http_client {

HandlePool::HandlePool(CURLSH* share, std::size_t max_idle) : share_(share), max_idle_(max_idle) {}

EasyHandle HandlePool::take(const std::string& place) {
    {
        std::lock_guard lock(mutex_);
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
            if (it->place == place) {
                EasyHandle handle = std::move(it->handle);
                idle_.erase(it);
                return handle;
            }
        }
    }
    EasyHandle handle(curl_easy_init());
    if (handle && share_ != nullptr) {
        // curl_easy_reset keeps the share, so this holds for every later use.
        curl_easy_setopt(handle.get(), CURLOPT_SHARE, share_);
    }
    return handle;
}

void HandlePool::give_back(std::string place, EasyHandle handle) {
    EasyHandle closed; // closed outside the lock: closing may send a TLS close notify
    std::lock_guard lock(mutex_);
    idle_.push_front(Idle{std::move(place), std::move(handle)});
    if (idle_.size() > max_idle_) {
        closed = std::move(idle_.back().handle);
        idle_.pop_back();
    }
}

std::size_t HandlePool::idle() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

} // namespace platform::http_client
