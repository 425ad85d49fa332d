#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>

namespace platform::http_client {

// Decides when a request to a host waits a moment for a connection to come free instead of
// opening one more, so that a burst of requests to a host that answers quickly rides the
// connections already open. Requests to a host that has given no connection lately (down,
// unreachable, or not tried yet) are never held. It counts, per host (origin), the sockets
// open, the requests waiting for a connection and those that have one. Not thread-safe: the
// sender's loop thread owns it.
class ConnectionGate {
public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        // A host that gave a connection within this long counts as answering.
        std::chrono::milliseconds answering{1000};
        // How long a request at the head of the line waits for a busy connection to come
        // free before it opens another.
        std::chrono::milliseconds hold{5};
    };

    ConnectionGate() : ConnectionGate(Settings{}) {}
    explicit ConnectionGate(Settings settings);

    // When the request to `origin` that reached the head of the line at `since` may start:
    // `now` or earlier means at once. A request waits while another one to an answering host
    // waits for a connection (then Clock::time_point::max()), and for up to `hold` after
    // `since` while every open connection to it is busy.
    Clock::time_point start_at(const std::string& origin, Clock::time_point since,
                               Clock::time_point now) const;

    // A request to `origin` has started and waits for a connection...
    void waits(const std::string& origin);
    // ...has one, new or reused...
    void connected(const std::string& origin, Clock::time_point now);
    // ...and has ended, with or without one.
    void ended(const std::string& origin, bool had_connection);

    // curl opened a socket for a connection to `origin`, or closed one.
    void socket_opened(const std::string& origin, int fd);
    void socket_closed(int fd);

    struct Counts {
        std::size_t sockets = 0;
        std::size_t waiting = 0;
        std::size_t busy = 0;
    };
    Counts counts(const std::string& origin) const;

private:
    struct Host {
        Counts counts;
        Clock::time_point last_connected{};
    };
    void forget_quiet_hosts();

    Settings settings_;
    std::map<std::string, Host, std::less<>> hosts_;
    std::map<int, std::string> socket_hosts_;
};

} // namespace platform::http_client
