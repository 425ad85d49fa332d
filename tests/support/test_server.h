#pragma once

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http_server/server.h"

namespace testsupport {

// Sends raw bytes and reads until the server closes the connection (or 10 s pass).
std::string raw_exchange(unsigned short port, const std::string& bytes);

// The first line of a raw reply.
inline std::string status_line(const std::string& reply) {
    return reply.substr(0, reply.find("\r\n"));
}

// An in-process server on 127.0.0.1, stopped (1 s grace) and joined when it goes.
class RunningServer {
public:
    RunningServer(platform::http::ServerOptions options, platform::http::Router router)
        : server_(std::move(options), std::move(router)) {
        auto status = server_.listen();
        EXPECT_TRUE(status) << status.error().message;
        thread_ = std::thread([this] { server_.run(); });
    }
    ~RunningServer() {
        server_.stop(std::chrono::seconds(1));
        thread_.join();
    }
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    platform::http::Server& server() { return server_; }
    unsigned short port() const { return server_.port(); }
    std::string url(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(port()) + target;
    }

private:
    platform::http::Server server_;
    std::thread thread_;
};

} // namespace testsupport
