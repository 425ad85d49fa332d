#include "platform/http_client/shared_caches.h"

#include <new>

namespace platform::http_client {

SharedCaches::SharedCaches() : share_(curl_share_init()) {
    CURLSH* share = share_.get();
    if (share == nullptr) {
        throw std::bad_alloc();
    }
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &SharedCaches::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &SharedCaches::unlock);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

void SharedCaches::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    auto& locks = static_cast<SharedCaches*>(self)->locks_;
    if (static_cast<std::size_t>(data) < locks.size()) {
        locks[static_cast<std::size_t>(data)].lock();
    }
}

void SharedCaches::unlock(CURL*, curl_lock_data data, void* self) {
    auto& locks = static_cast<SharedCaches*>(self)->locks_;
    if (static_cast<std::size_t>(data) < locks.size()) {
        locks[static_cast<std::size_t>(data)].unlock();
    }
}

} // namespace platform::http_client
