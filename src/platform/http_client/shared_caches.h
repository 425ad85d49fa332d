#pragma once

#include <curl/curl.h>

#include <array>
#include <mutex>

#include "platform/http_client/curl_handles.h"

namespace platform::http_client {

// One curl share object holding the DNS cache and the TLS session cache of every easy handle of
// a client, with a mutex per kind of shared data so that handles on many threads may use it.
//
// Connections are deliberately not put here: libcurl documents a shared connection cache as
// unsupported between concurrent threads (CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT). Live
// connections stay in the easy handles instead, which HandlePool hands from thread to thread.
class SharedCaches {
public:
    // Throws std::bad_alloc when curl cannot make the share object.
    SharedCaches();
    SharedCaches(const SharedCaches&) = delete;
    SharedCaches& operator=(const SharedCaches&) = delete;

    // Valid for the object's life; every handle using it must be gone before it is destroyed.
    CURLSH* get() const { return share_.get(); }

private:
    static void lock(CURL* handle, curl_lock_data data, curl_lock_access access, void* self);
    static void unlock(CURL* handle, curl_lock_data data, void* self);

    // Declared before the share: curl_share_cleanup still takes the locks.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
    ShareHandle share_;
};

} // namespace platform::http_client
