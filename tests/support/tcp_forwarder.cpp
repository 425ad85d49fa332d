/*
 * Relays bytes between clients and a target port, with a switch that makes the link fall silent.
 * The acceptor thread turns each client into a Pair with its own pump thread, or parks it in held_
 * while cut_ is set. The mutex guards those two lists; the atomic flags steer the threads, which
 * poll with short timeouts and so notice a change without being woken. Sockets in the lists are
 * closed in drop_all(), which both mend() and the destructor use.
 */
#include "support/tcp_forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <stdexcept>

namespace testsupport {

namespace {

sockaddr_in loopback(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// send() may take only part of the data: if 10000 of 16384 bytes go out, the loop continues with
// the other 6384. MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that
// would end the test process.
bool send_all(int fd, const char* data, ssize_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= sent;
    }
    return true;
}

} // namespace

struct TcpForwarder::Pair {
    int client = -1;
    int target = -1;
    std::atomic<bool> dropped{false};
    std::thread thread;
};

TcpForwarder::TcpForwarder(unsigned short target_port) : target_port_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose a free port; getsockname() then overwrites `address` with the
    // chosen one.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener_ >= 0) {
            ::close(listener_);
        }
        throw std::runtime_error("forwarder: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

TcpForwarder::~TcpForwarder() {
    // The order matters: once the acceptor is joined no new pair can appear, so drop_all() sees
    // the last of them, and the listener is closed when no thread polls it.
    stopping_ = true;
    acceptor_.join();
    drop_all();
    ::close(listener_);
}

void TcpForwarder::cut() {
    cut_ = true;
}

void TcpForwarder::mend() {
    // Dropped while cut_ is still set, so bytes that piled up in the sockets during the cut are
    // not forwarded just before the connections close.
    drop_all();
    cut_ = false;
}

void TcpForwarder::drop_all() {
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<int> held;
    {
        // The lists are only swapped out under the lock; the joins below can take a poll timeout
        // and need not hold up the acceptor.
        std::lock_guard lock(mutex_);
        pairs.swap(pairs_);
        held.swap(held_);
    }
    for (auto& pair : pairs) {
        pair->dropped = true;
        // Joined before the sockets are closed, or the pump could use a descriptor number that has
        // since been given to something else.
        pair->thread.join();
        ::close(pair->client);
        ::close(pair->target);
    }
    for (int fd : held) {
        ::close(fd);
    }
}

void TcpForwarder::accept_loop() {
    while (!stopping_) {
        pollfd ready{listener_, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) {
            continue;
        }
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        std::lock_guard lock(mutex_);
        if (cut_) {
            held_.push_back(client);
            continue;
        }
        const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(target_port_);
        if (target < 0 ||
            ::connect(target, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(client);
            if (target >= 0) {
                ::close(target);
            }
            continue;
        }
        auto pair = std::make_unique<Pair>();
        pair->client = client;
        pair->target = target;
        // The thread needs an address that stays valid: moving the unique_ptr into pairs_, or the
        // vector growing, does not move the Pair itself.
        Pair* raw = pair.get();
        pair->thread = std::thread([this, raw] { pump(*raw); });
        pairs_.push_back(std::move(pair));
    }
}

void TcpForwarder::pump(Pair& pair) {
    std::array<char, 16384> buffer{};
    bool open = true;
    while (!pair.dropped && !stopping_) {
        if (cut_ || !open) {
            // Silence: nothing is read, so nothing is answered either.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        std::array<pollfd, 2> fds{pollfd{pair.client, POLLIN, 0}, pollfd{pair.target, POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), 50) <= 0) {
            continue;
        }
        for (std::size_t i = 0; i < fds.size() && open; ++i) {
            // A hangup or error counts as readable, so that recv() returns 0 or -1 and the pair is
            // shut down below.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const int from = i == 0 ? pair.client : pair.target;
            const int to = i == 0 ? pair.target : pair.client;
            const ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
            if (got <= 0 || !send_all(to, buffer.data(), got)) {
                // One side ended: end the other too, then wait to be dropped.
                ::shutdown(pair.client, SHUT_RDWR);
                ::shutdown(pair.target, SHUT_RDWR);
                open = false;
            }
        }
    }
}

} // namespace testsupport
