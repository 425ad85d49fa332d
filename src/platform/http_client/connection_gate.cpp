/*
 * Keeps counts of sockets, waiting requests and busy requests per origin, and works out from them
 * when the next request may start. A request enters with waits(), moves on with connected() and
 * leaves with ended(), whose flag must say which of the two counts holds it. Sockets are tracked
 * apart, by descriptor, because a connection can outlive the request that opened it.
 */
#include "platform/http_client/connection_gate.h"

namespace platform::http_client {

namespace {

// Hosts remembered before those without sockets or requests are forgotten; a redirect may
// name any host.
constexpr std::size_t kRememberedHosts = 64;

} // namespace

ConnectionGate::ConnectionGate(Settings settings) : settings_(settings) {}

ConnectionGate::Clock::time_point ConnectionGate::start_at(const std::string& origin,
                                                           Clock::time_point since,
                                                           Clock::time_point now) const {
    auto it = hosts_.find(origin);
    // The zero time point means "never connected". With the default `answering` of 1000 ms, a host
    // that last gave a connection 1200 ms ago is not held back, whatever its counts say.
    if (it == hosts_.end() || it->second.last_connected == Clock::time_point{} ||
        now - it->second.last_connected >= settings_.answering) {
        return now;
    }
    const Counts& c = it->second.counts;
    if (c.waiting > 0) {
        // One request at a time opens a connection; the next one may then reuse it.
        return Clock::time_point::max();
    }
    if (c.sockets > c.busy) {
        return now; // an idle connection is there to reuse
    }
    // The hold runs from `since`, not from `now`, so asking again does not lengthen it: with the
    // default 5 ms, a request that reached the head at 100 ms may start at 105 ms on every call.
    return c.busy > 0 ? since + settings_.hold : now;
}

void ConnectionGate::waits(const std::string& origin) {
    ++hosts_[origin].counts.waiting;
}

void ConnectionGate::connected(const std::string& origin, Clock::time_point now) {
    Host& host = hosts_[origin];
    if (host.counts.waiting > 0) {
        --host.counts.waiting;
    }
    ++host.counts.busy;
    host.last_connected = now;
}

void ConnectionGate::ended(const std::string& origin, bool had_connection) {
    auto it = hosts_.find(origin);
    if (it == hosts_.end()) {
        return;
    }
    std::size_t& count = had_connection ? it->second.counts.busy : it->second.counts.waiting;
    if (count > 0) {
        --count;
    }
    forget_quiet_hosts();
}

void ConnectionGate::socket_opened(const std::string& origin, int fd) {
    ++hosts_[origin].counts.sockets;
    socket_hosts_[fd] = origin;
}

void ConnectionGate::socket_closed(int fd) {
    auto socket = socket_hosts_.find(fd);
    if (socket == socket_hosts_.end()) {
        return;
    }
    if (auto it = hosts_.find(socket->second);
        it != hosts_.end() && it->second.counts.sockets > 0) {
        --it->second.counts.sockets;
    }
    socket_hosts_.erase(socket);
    forget_quiet_hosts();
}

ConnectionGate::Counts ConnectionGate::counts(const std::string& origin) const {
    auto it = hosts_.find(origin);
    return it == hosts_.end() ? Counts{} : it->second.counts;
}

void ConnectionGate::forget_quiet_hosts() {
    if (hosts_.size() <= kRememberedHosts) {
        return;
    }
    // A dropped host also loses its `last_connected`, so its next request starts at once, as for a
    // host not tried yet.
    std::erase_if(hosts_, [](const auto& entry) {
        const Counts& c = entry.second.counts;
        return c.sockets == 0 && c.waiting == 0 && c.busy == 0;
    });
}

} // namespace platform::http_client
