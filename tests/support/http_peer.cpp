/*
 * Accepts loopback connections on one thread and answers each on a thread of its own, which reads
 * a request, records it, calls the handler and writes the reply in the form its fields choose. The
 * threads share the mutex, which guards the recorded requests and the lists of descriptors and
 * threads, and a stop flag they poll or wait on. Descriptors stay open until the destructor has
 * joined the threads, so no number is reused while a thread may still hold it.
 */
#include "support/http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "platform/core/text.h"

namespace testsupport {

namespace {

// Checked before each read, so a head may outgrow it by up to one read of 16 KiB.
constexpr std::size_t kMaxHead = 64 * 1024;

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished client into
// an error here instead of a SIGPIPE that would kill the test process.
bool send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    default:
        return "Status";
    }
}

} // namespace

// Names compare exactly, so `lower_name` must be lower case; of duplicate headers the first wins.
std::optional<std::string> PeerRequest::header(const std::string& lower_name) const {
    for (const auto& [name, value] : headers) {
        if (name == lower_name) {
            return value;
        }
    }
    return std::nullopt;
}

HttpPeer::HttpPeer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in `addr` is still 0, so bind picks a free one, and getsockname writes it back for
    // port() and url().
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
        throw std::runtime_error("test peer cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, once the port and the listening socket its loop uses are ready.
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpPeer::~HttpPeer() {
    {
        // The flag changes under the mutex, so a thread between testing it and going to sleep
        // cannot miss the notify below. The shutdowns wake threads blocked in recv or send.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (int fd : connections_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    stopped_.notify_all();
    acceptor_.join();
    ::close(listen_fd_);
    // No new connection threads once the acceptor is gone.
    for (auto& t : threads_) {
        t.join();
    }
    for (int fd : connections_) {
        ::close(fd);
    }
}

std::string HttpPeer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<PeerRequest> HttpPeer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Waits in steps of 50 ms so that a stop is noticed soon even on a silent socket. A hang-up also
// counts as readable; the recv that follows then reports it.
bool HttpPeer::wait_readable(int fd) {
    while (!stopping_) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, 50);
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
    return false;
}

void HttpPeer::accept_loop() {
    while (wait_readable(listen_fd_)) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        ++accepted_;
        // The descriptor and its thread are added under one lock: either the destructor finds the
        // descriptor to shut down, or the thread starts with the stop flag already set.
        std::lock_guard lock(mutex_);
        connections_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void HttpPeer::serve(int fd) {
    // Kept across requests: bytes read past the end of one request begin the next.
    std::string buffer;
    char chunk[16 * 1024];
    for (;;) {
        // The head.
        std::size_t head_end;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (buffer.size() > kMaxHead || !wait_readable(fd)) {
                return; // the destructor closes the descriptor
            }
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                ::shutdown(fd, SHUT_RDWR);
                return;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        PeerRequest request;
        const std::string head = buffer.substr(0, head_end);
        buffer.erase(0, head_end + 4);
        std::size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        // The target lies between the first and the last space: in "GET /a?b=1 HTTP/1.1" they are
        // at 3 and 10, which leaves 6 characters from 4.
        const std::size_t sp1 = request_line.find(' ');
        const std::size_t sp2 = request_line.rfind(' ');
        request.method = request_line.substr(0, sp1);
        request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        while (line_end != std::string::npos) {
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            // On the last header `line_end` is npos, and the huge length makes substr run to the
            // end of the head.
            const std::string line = head.substr(start, line_end - start);
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::size_t value = line.find_first_not_of(' ', colon + 1);
                request.headers.emplace_back(platform::ascii_lower(line.substr(0, colon)),
                                             value == std::string::npos ? "" : line.substr(value));
            }
        }
        // The body, by Content-Length.
        const std::size_t length = std::stoul(request.header("content-length").value_or("0"));
        // Part or all of the body may have come in with the head, so only the rest is awaited.
        while (buffer.size() < length) {
            if (!wait_readable(fd)) {
                return;
            }
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        request.body = buffer.substr(0, length);
        buffer.erase(0, length);
        {
            // Recorded before the handler runs, so a client that has its reply also finds its
            // request in requests().
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }

        // Called without the mutex, so a slow handler holds up only its own connection.
        const PeerReply reply = handler_(request);
        std::string out =
            "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
        // A length given by the handler goes out as it is, even if it differs from the body's
        // size.
        bool has_length = false;
        for (const auto& [name, value] : reply.headers) {
            out += name + ": " + value + "\r\n";
            has_length = has_length || platform::ascii_lower(name) == "content-length";
        }
        if (reply.chunked) {
            out += "Transfer-Encoding: chunked\r\n";
        } else if (!has_length) {
            out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        }
        if (reply.close) {
            out += "Connection: close\r\n";
        }
        out += "\r\n";
        if (reply.stall) {
            send_all(fd, out);
            std::unique_lock lock(mutex_);
            // The wait releases the mutex while it sleeps, so other connections go on; the
            // destructor's notify ends it.
            stopped_.wait(lock, [this] { return stopping_.load(); });
            return;
        }
        if (reply.drip.count() > 0 && !reply.chunked) {
            if (!send_all(fd, out)) {
                return;
            }
            for (const char byte : reply.body) {
                std::unique_lock lock(mutex_);
                // The wait is also the pause between bytes: it gives false after `drip` and true
                // on a stop. At 100 ms, a body of 50 bytes takes about 5 seconds.
                if (stopped_.wait_for(lock, reply.drip, [this] { return stopping_.load(); })) {
                    return;
                }
                // Sending can block, so the mutex is let go first.
                lock.unlock();
                if (!send_all(fd, std::string(1, byte))) {
                    return;
                }
            }
            continue;
        }
        if (reply.chunked) {
            for (std::size_t at = 0; at < reply.body.size(); at += reply.chunk_size) {
                const std::string piece = reply.body.substr(at, reply.chunk_size);
                char size_line[32];
                std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
                out += size_line + piece + "\r\n";
            }
            out += "0\r\n\r\n";
        } else {
            out += reply.body;
        }
        if (!send_all(fd, out) || reply.close) {
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
    }
}

HttpPeer::Handler serve_pictures(const std::map<std::string, std::string>* files) {
    // The lookup runs on connection threads without a lock, so the map must not change while
    // requests may arrive. Paths match exactly, case included.
    return [files](const PeerRequest& request) {
        const auto found = files->find(request.target.substr(0, request.target.find('?')));
        if (found == files->end()) {
            return PeerReply{404, {}, "not found"};
        }
        const std::string& path = found->first;
        const char* type = path.ends_with(".png")    ? "image/png"
                           : path.ends_with(".gif")  ? "image/gif"
                           : path.ends_with(".webp") ? "image/webp"
                                                     : "image/jpeg";
        return PeerReply{200, {{"Content-Type", type}}, found->second};
    };
}

} // namespace testsupport
