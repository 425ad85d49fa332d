/*
 * Folds repeated wake-ups into one pending token, so a burst of puts wakes the worker once.
 */
#include "service/intake/todo_signal.h"

namespace service {

void TodoSignal::put_locked() {
    std::lock_guard lock(mutex_);
    if (!token_) {
        token_ = true;
        cv_.notify_one();
    }
}

bool TodoSignal::take() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return token_ || stopped_; });
    // Stopping wins over a pending token, which stays set for the first take() after restart().
    if (stopped_) {
        return false;
    }
    token_ = false;
    return true;
}

void TodoSignal::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
}

void TodoSignal::restart() {
    std::lock_guard lock(mutex_);
    stopped_ = false;
}

} // namespace service
