#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "platform/http_client/curl_handles.h"

namespace platform::http_client {

// Idle easy handles, each with the connection it last used still open, so that the next request
// to the same place reuses that connection whichever thread sends it. A handle is used by one
// thread at a time: take() hands it out, give_back() returns it. Holds at most `max_idle`
// handles; the least recently returned one is closed beyond that.
class HandlePool {
public:
    HandlePool(CURLSH* share, std::size_t max_idle);
    HandlePool(const HandlePool&) = delete;
    HandlePool& operator=(const HandlePool&) = delete;

    // The most recently returned handle last used for `place`, else a new one on the share.
    // Null when curl cannot make a handle.
    EasyHandle take(const std::string& place);
    void give_back(std::string place, EasyHandle handle);

    std::size_t idle() const;

private:
    struct Idle {
        std::string place;
        EasyHandle handle;
    };

    CURLSH* share_;
    std::size_t max_idle_;
    mutable std::mutex mutex_;
    std::deque<Idle> idle_; // most recently returned first
};

// A handle taken from a pool for one request, given back (for `place`) when the lease ends.
class Lease {
public:
    Lease(HandlePool& pool, std::string place) : pool_(pool), place_(std::move(place)) {
        handle_ = pool_.take(place_);
    }
    ~Lease() {
        if (handle_) {
            pool_.give_back(std::move(place_), std::move(handle_));
        }
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    CURL* get() const { return handle_.get(); }

private:
    HandlePool& pool_;
    std::string place_;
    EasyHandle handle_;
};

} // namespace platform::http_client
