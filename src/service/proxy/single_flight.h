#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace service {

// Merges concurrent calls of the same work: the first caller for a key runs it, and callers that
// come for the key while it runs wait (at most `wait`) and get a copy of its value (made only
// when some caller waits). A caller
// whose wait runs out, or whose leader ended by an exception, runs the work itself, so nothing
// waits for ever on another request's upstream. The map holds only keys whose work is running.
template <class T> class SingleFlight {
public:
    // How the value was had: run by this caller for itself alone; run by this caller while
    // others waited for it (they hold the same value); or run by another caller. Only a value
    // had with `ran` belongs to its caller alone: the others are read by several threads.
    enum class Role { ran, ran_shared, shared };

    template <class Work>
    T run(const std::string& key, std::chrono::milliseconds wait, Work&& work,
          Role* role = nullptr) {
        std::shared_ptr<Flight> flight;
        bool leader = false;
        {
            std::lock_guard lock(mutex_);
            auto [it, inserted] = flights_.try_emplace(key);
            if (inserted) {
                it->second = std::make_shared<Flight>();
            }
            flight = it->second;
            leader = inserted;
        }
        if (role != nullptr) {
            *role = Role::ran;
        }
        if (leader) {
            return lead(key, *flight, work, role);
        }
        {
            std::unique_lock lock(mutex_);
            ++waiting_;
            ++flight->waiters;
            const bool finished =
                flight->done.wait_for(lock, wait, [&] { return flight->finished; });
            --waiting_;
            --flight->waiters;
            if (finished && flight->value) {
                if (role != nullptr) {
                    *role = Role::shared;
                }
                return *flight->value;
            }
        }
        return work();
    }

    // Whether callers wait for the work of `key` now (its leader may give up only when none do).
    bool has_waiters(const std::string& key) const {
        std::lock_guard lock(mutex_);
        const auto found = flights_.find(key);
        return found != flights_.end() && found->second->waiters > 0;
    }
    // Keys whose work runs now, and callers waiting for one (for tests).
    std::size_t running() const {
        std::lock_guard lock(mutex_);
        return flights_.size();
    }
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    struct Flight {
        std::condition_variable done;
        bool finished = false;
        int waiters = 0;
        std::optional<T> value;
    };

    template <class Work> T lead(const std::string& key, Flight& flight, Work& work, Role* role) {
        // The key is freed and the waiters woken however the work ends.
        struct Finish {
            SingleFlight& self;
            const std::string& key;
            Flight& flight;
            bool done = false;
            ~Finish() {
                if (done) {
                    return;
                }
                std::lock_guard lock(self.mutex_);
                flight.finished = true;
                self.flights_.erase(key);
                flight.done.notify_all();
            }
        } finish{*this, key, flight, false};
        T value = work();
        {
            // A copy only for callers that wait for it; the key goes at the same moment, so a
            // caller that comes later runs the work anew rather than find no value.
            std::lock_guard lock(mutex_);
            if (flight.waiters > 0) {
                flight.value = value;
                if (role != nullptr) {
                    *role = Role::ran_shared;
                }
            }
            flight.finished = true;
            flights_.erase(key);
            flight.done.notify_all();
            finish.done = true;
        }
        return value;
    }

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
    std::size_t waiting_ = 0;
};

} // namespace service
