#pragma once

#include <string>

#include "support/process.h"

namespace testsupport {

// A NATS server with JetStream (Debian's nats-server) on a free port of 127.0.0.1, its store in
// a temporary directory of its own. stop() and start() keep the port and the store, so a test
// can take the server away and bring it back. Throws std::runtime_error when it does not come
// up.
class NatsServer {
public:
    struct Options {
        long max_payload = 1024 * 1024; // the server's default
    };

    NatsServer() : NatsServer(Options{}) {}
    explicit NatsServer(const Options& options);

    unsigned short port() const { return port_; }
    // "nats://127.0.0.1:<port>"
    std::string url() const;

    // SIGKILL, like a crash: what the store holds stays.
    void stop();
    void start();

    std::string log_text() const;

private:
    TempDir dir_{"gbnats"};
    unsigned short port_ = 0;
    ChildProcess process_;
};

} // namespace testsupport
