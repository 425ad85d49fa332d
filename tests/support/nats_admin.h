#pragma once

// A test's own view of a NATS server's JetStream, through the C client: making and removing
// streams the service did not make, and reading what the service made.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace testsupport {

class NatsAdmin {
public:
    // Throws std::runtime_error when no server at `url` answers.
    explicit NatsAdmin(const std::string& url);
    ~NatsAdmin();
    NatsAdmin(const NatsAdmin&) = delete;
    NatsAdmin& operator=(const NatsAdmin&) = delete;

    // A file-stored stream with one subject; false (with the reason in `error`) when refused.
    bool create_stream(const std::string& name, const std::string& subject,
                       std::string* error = nullptr);
    bool delete_stream(const std::string& name);

    struct StreamState {
        std::int64_t replicas = 0;  // as configured
        int peers = 0;              // servers holding a copy besides the leader
        std::uint64_t messages = 0; // stored now
    };
    std::optional<StreamState> stream(const std::string& name);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace testsupport
