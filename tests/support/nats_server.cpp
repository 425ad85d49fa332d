#include "support/nats_server.h"

#include <csignal>
#include <stdexcept>

namespace testsupport {

NatsServer::NatsServer(const Options& options) {
    write_file(dir_.path() / "server.conf",
               "max_payload: " + std::to_string(options.max_payload) + "\n");
    // A port may be taken between free_port() and the bind: try a few.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = free_port();
        try {
            start();
            return;
        } catch (const std::runtime_error&) {
            if (attempt == 2) {
                throw;
            }
        }
    }
}

std::string NatsServer::url() const {
    return "nats://127.0.0.1:" + std::to_string(port_);
}

void NatsServer::start() {
    ChildProcess::Options options;
    options.stdout_file = dir_.path() / "server.log";
    options.stderr_file = dir_.path() / "server.log";
    process_ = ChildProcess::spawn({"nats-server", "-c", (dir_.path() / "server.conf").string(),
                                    "-js", "-a", "127.0.0.1", "-p", std::to_string(port_), "-sd",
                                    (dir_.path() / "store").string()},
                                   options);
    if (!wait_for_port(port_, std::chrono::seconds(20)) || !process_.running()) {
        process_.signal_and_wait(SIGKILL, std::chrono::seconds(5));
        throw std::runtime_error("nats-server did not start: " + log_text());
    }
}

void NatsServer::stop() {
    process_.signal_and_wait(SIGKILL, std::chrono::seconds(10));
}

std::string NatsServer::log_text() const {
    return read_file(dir_.path() / "server.log");
}

} // namespace testsupport
