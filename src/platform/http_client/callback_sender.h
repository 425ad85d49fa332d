#pragma once

// POSTs of JSON bodies in the background, for event callbacks. One thread drives a libcurl multi
// handle for all of them, so a slow or dead receiver costs a connection and a little memory per
// POST, never a thread, and a caller never waits for the network.

#include "platform/core/sizes.h"
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace platform::http_client {

// How one POST ended.
struct PostOutcome {
    enum class Kind {
        // No reply came: the connection was refused or broke, the host did not resolve, the URL
        // was unusable, or the time limit ran out before a reply's head was in.
        NoReply,
        // A reply came, but the exchange failed together with it: a redirect answered the last
        // request allowed, or named a Location that is no URL.
        FailedWithReply,
        // The final reply. Its body may be cut short by the time limit or the size bound.
        Reply,
    };
    Kind kind = Kind::NoReply;
    std::string error; // NoReply and FailedWithReply: `Post "<url>": <reason>`, query left out
    long status = 0;   // of the last reply, when one came
    std::string body;  // Reply: as far as it was read
};

struct CallbackSenderOptions {
    // POSTs under way at once; later ones wait, first in first out, in a line this long.
    std::size_t max_in_flight = 256;
    std::size_t max_waiting = 10000;
    // URLs and bodies held for POSTs waiting or under way, in bytes: one that would pass this is
    // refused like one that finds the line full.
    std::size_t max_held_bytes = 256 * platform::kMiB;
    // Connections kept open for reuse once their POST is done: in all, and to one host. Any
    // number may be open while POSTs are under way. Callbacks go to one host (redirects may add
    // others), so the smaller of the two bounds all idle connections together. When many
    // requests end at once, the extra idle ones are closed as the next requests end. A POST to
    // a host that answers waits a few milliseconds for a busy connection to come free before
    // it opens another (see ConnectionGate).
    std::size_t max_idle_connections = 100;
    std::size_t max_idle_per_host = 2;
    // One POST as a whole: connecting, every request of its redirects and the last reply's body.
    std::chrono::milliseconds time_limit{3000};
    // Requests sent for one POST, the first and those of followed redirects.
    int max_requests = 10;
    // Of the final reply's body, this much is read; the transfer ends there.
    std::size_t max_reply_bytes = 64 * platform::kKiB;
};

// Sends each POST with the header "Content-Type: application/json" and no proxy, whatever the
// environment says. Redirects are followed: a 301, 302 or 303 turns the request into a GET
// without body (and without the content type), a 307 or 308 repeats the POST with the same body.
// Relative Locations are resolved; only http and https are followed. A 3xx without a Location
// is a final reply. Safe for concurrent use.
class CallbackSender {
public:
    // Runs on the sender's thread once the POST has ended; it should be quick (it holds up the
    // other POSTs) and must not call back into the sender.
    using Done = std::function<void(const PostOutcome&)>;

    explicit CallbackSender(const CallbackSenderOptions& options = {});
    // Stops as stop() with no grace.
    ~CallbackSender();
    CallbackSender(const CallbackSender&) = delete;
    CallbackSender& operator=(const CallbackSender&) = delete;

    // Queues a POST of `body` to `url` and returns at once. False, and `done` is never called,
    // when the waiting line or the byte bound is full, or the sender is stopping.
    bool post(std::string url, std::string body, Done done);

    // Takes no more POSTs and lets those waiting or under way go on until they are done or
    // `grace` has passed; then gives up the rest, whose `done` is never called. Returns how
    // many were given up. Later calls return the same number at once.
    std::size_t stop(std::chrono::milliseconds grace);

    struct Counts {
        std::size_t waiting = 0;
        std::size_t in_flight = 0;
    };
    Counts counts() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace platform::http_client
