#pragma once

// A TCP forwarder on a free port of 127.0.0.1 to a port of 127.0.0.1, one thread per
// connection. cut() makes the link go silent the way a cut cable does: connections stay open
// and nothing moves (no reset, no end of stream), and new ones are taken and held without
// reaching the target. mend() drops what was held and forwards again.

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

class TcpForwarder {
public:
    explicit TcpForwarder(unsigned short target_port);
    ~TcpForwarder();
    TcpForwarder(const TcpForwarder&) = delete;
    TcpForwarder& operator=(const TcpForwarder&) = delete;

    unsigned short port() const { return port_; }
    void cut();
    void mend();

private:
    struct Pair;
    void accept_loop();
    void pump(Pair& pair);
    void drop_all();

    unsigned short target_port_;
    unsigned short port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> cut_{false};
    std::mutex mutex_;
    std::vector<std::unique_ptr<Pair>> pairs_;
    std::vector<int> held_;
    std::thread acceptor_;
};

} // namespace testsupport
