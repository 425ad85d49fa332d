#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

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
        std::string token;              // set: clients must present it
        // A member of a cluster: its name, the route port it listens on and its peers' ones.
        std::string server_name;
        std::string cluster_name;
        unsigned short cluster_port = 0;
        std::vector<unsigned short> routes;
    };

    NatsServer() : NatsServer(Options{}) {}
    explicit NatsServer(const Options& options);

    unsigned short port() const { return port_; }
    // "nats://127.0.0.1:<port>"
    std::string url() const;

    // SIGKILL, like a crash: what the store holds stays.
    void stop();
    void start();
    // The token clients must present from the next start on.
    void set_token(const std::string& token);
    pid_t pid() { return process_.pid(); }

    std::string log_text() const;

private:
    void write_config();

    Options options_;
    TempDir dir_{"gbnats"};
    unsigned short port_ = 0;
    ChildProcess process_;
};

// Three JetStream servers routed into one cluster, all on 127.0.0.1.
class NatsCluster {
public:
    NatsCluster();
    NatsServer& node(std::size_t i) { return *nodes_.at(i); }
    // The three client URLs, comma-separated (as nats_url takes them).
    std::string urls() const;

private:
    std::array<std::unique_ptr<NatsServer>, 3> nodes_;
};

} // namespace testsupport
