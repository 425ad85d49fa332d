#include "support/nats_server.h"

#include <csignal>
#include <stdexcept>

namespace testsupport {

NatsServer::NatsServer(const Options& options) : options_(options) {
    write_config();
    // A port may be taken between free_port() and the bind: try a few.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = free_port();
        try {
            start();
            return;
        } catch (const std::runtime_error&) {
            // The third failure goes on to the caller with start()'s message, which carries the
            // server's log.
            if (attempt == 2) {
                throw;
            }
        }
    }
}

void NatsServer::write_config() {
    std::string config = "max_payload: " + std::to_string(options_.max_payload) + "\n";
    if (!options_.token.empty()) {
        config += "authorization { token: \"" + options_.token + "\" }\n";
    }
    if (!options_.server_name.empty()) {
        config += "server_name: " + options_.server_name + "\n";
    }
    if (options_.cluster_port != 0) {
        config += "cluster {\n  name: " + options_.cluster_name +
                  "\n  listen: 127.0.0.1:" + std::to_string(options_.cluster_port) +
                  "\n  routes: [\n";
        for (const auto route : options_.routes) {
            config += "    nats-route://127.0.0.1:" + std::to_string(route) + "\n";
        }
        config += "  ]\n}\n";
    }
    write_file(dir_.path() / "server.conf", config);
}

std::string NatsServer::url() const {
    return "nats://127.0.0.1:" + std::to_string(port_);
}

void NatsServer::start() {
    ChildProcess::Options options;
    options.stdout_file = dir_.path() / "server.log";
    // Both streams go to one file, which spawn() opens for appending, so the log grows over
    // restarts.
    options.stderr_file = dir_.path() / "server.log";
    process_ = ChildProcess::spawn({"nats-server", "-c", (dir_.path() / "server.conf").string(),
                                    "-js", "-a", "127.0.0.1", "-p", std::to_string(port_), "-sd",
                                    (dir_.path() / "store").string()},
                                   options);
    // An answer on the port could come from another process that took it first; running() then
    // shows that nats-server has exited.
    if (!wait_for_port(port_, std::chrono::seconds(20)) || !process_.running()) {
        process_.signal_and_wait(SIGKILL, std::chrono::seconds(5));
        throw std::runtime_error("nats-server did not start: " + log_text());
    }
}

void NatsServer::stop() {
    process_.signal_and_wait(SIGKILL, std::chrono::seconds(10));
}

void NatsServer::set_token(const std::string& token) {
    options_.token = token;
    write_config();
}

std::string NatsServer::log_text() const {
    return read_file(dir_.path() / "server.log");
}

NatsCluster::NatsCluster() {
    // All route ports are chosen before the first node starts, since each config lists its peers'
    // ports: node 0 gets routes[1] and routes[2].
    std::array<unsigned short, 3> routes{free_port(), free_port(), free_port()};
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        NatsServer::Options options;
        options.server_name = "n" + std::to_string(i + 1);
        options.cluster_name = "glimmerbox-test";
        options.cluster_port = routes[i];
        for (std::size_t peer = 0; peer < routes.size(); ++peer) {
            if (peer != i) {
                options.routes.push_back(routes[peer]);
            }
        }
        nodes_[i] = std::make_unique<NatsServer>(options);
    }
}

std::string NatsCluster::urls() const {
    std::string out;
    for (const auto& node : nodes_) {
        out += (out.empty() ? "" : ",") + node->url();
    }
    return out;
}

} // namespace testsupport
