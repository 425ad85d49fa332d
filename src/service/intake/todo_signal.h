#pragma once

#include <condition_variable>
#include <mutex>

namespace service {

// The worker's wake-up: holds at most one pending token.
class TodoSignal {
public:
    // Puts a token when none is pending; never waits. The caller holds queueLock.
    void put_locked();
    // Waits for a token (or stop()) and takes it. Returns false once stopped.
    bool take();
    void stop();
    // Makes a stopped signal usable again (a new run of the worker).
    void restart();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool token_ = false;
    bool stopped_ = false;
};

} // namespace service
