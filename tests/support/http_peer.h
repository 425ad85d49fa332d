#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// A request as the peer read it.
struct PeerRequest {
    std::string method;
    std::string target; // as sent: "/path?q", or "http://host/path" when sent to a proxy
    std::vector<std::pair<std::string, std::string>> headers; // names lower-cased
    std::string body;
    std::optional<std::string> header(const std::string& lower_name) const;
};

// What the peer answers. A Content-Length is added unless the headers hold one or the body goes
// chunked.
struct PeerReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool chunked = false; // the body in chunks of `chunk_size`
    std::size_t chunk_size = 1024;
    bool stall = false; // send the head, then nothing until the client or peer goes
    bool close = false; // close the connection after the reply
    // Above 0: the body (not chunked) goes out one byte per `drip`, a transfer that never stalls
    // and never ends in time.
    std::chrono::milliseconds drip{0};
};

// A small HTTP/1.1 server on 127.0.0.1 for client tests: one thread per connection, keep-alive,
// bodies by Content-Length. It counts the connections it accepted, so tests can tell reuse, and
// it also serves as a forward proxy, since it hands on whatever target the client sent.
class HttpPeer {
public:
    using Handler = std::function<PeerReply(const PeerRequest&)>;

    // `handler` runs on the connection threads, maybe several at once.
    explicit HttpPeer(Handler handler);
    ~HttpPeer();
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    unsigned short port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string& path) const;

    int accepted() const { return accepted_.load(); }
    std::vector<PeerRequest> requests() const;

private:
    void accept_loop();
    void serve(int fd);
    bool wait_readable(int fd);

    Handler handler_;
    int listen_fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};

    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    std::vector<PeerRequest> requests_;
    std::vector<int> connections_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// A handler for an upstream of pictures: a path (the query left out) is answered with the bytes
// `files` holds for it, typed by its extension (.png, .gif, .webp, else JPEG), any other path with
// 404. `files` outlives the peer.
HttpPeer::Handler serve_pictures(const std::map<std::string, std::string>* files);

} // namespace testsupport
