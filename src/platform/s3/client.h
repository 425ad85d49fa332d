#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/s3/credentials.h"
#include "platform/s3/endpoint.h"
#include "platform/s3/transport.h"

namespace platform::s3 {

struct ClientOptions {
    // The region in the credential scope; the origin servers are signed for with an empty one.
    std::string signing_region;
    // Attempts of a request that fails transiently (connection error, 5xx, throttling).
    int max_attempts = 3;
    // Before attempt n+1 a random pause of up to backoff_base * 2^(n-1), at most backoff_cap.
    std::chrono::milliseconds backoff_base{100};
    std::chrono::milliseconds backoff_cap{1000};
    TransportOptions transport;
};

// A small S3 client for one endpoint: path-style addressing, Signature Version 4, presigned
// GET, PutObject and DeleteObject. Built per use and owned by its caller; holds no connection.
// `clock` must outlive the client.
class Client {
public:
    Client(Endpoint endpoint, LoadedConfig config, const Clock& clock = system_clock(),
           ClientOptions options = {});

    const Endpoint& endpoint() const { return endpoint_; }
    const LoadedConfig& config() const { return config_; }

    // A URL for GET of the object, valid for `expires` from now. Signing only, nothing is sent.
    Result<std::string> presign_get(std::string_view bucket, std::string_view key,
                                    std::chrono::seconds expires = std::chrono::seconds(900)) const;

    // PUT of `body` to the object; an empty content type is sent as application/octet-stream.
    Status put_object(std::string_view bucket, std::string_view key, std::string_view body,
                      std::string_view content_type) const;

    Status delete_object(std::string_view bucket, std::string_view key) const;

    // GET of the bucket itself with `query` (raw names and values), named `operation` in error
    // texts: the body of a 2xx reply of at most `max_reply` bytes, retried like every request.
    Result<std::string> get_bucket(std::string_view operation, std::string_view bucket,
                                   const Pairs& query, std::size_t max_reply) const;

private:
    Status send(std::string_view operation, std::string_view method, std::string_view bucket,
                std::string_view key, const Pairs& signed_headers, std::string_view body) const;
    // One signed request with its retries; the reply body on a 2xx.
    Result<std::string> exchange(std::string_view operation, std::string_view method,
                                 const std::string& path, const Pairs& query,
                                 const Pairs& signed_headers, std::string_view body,
                                 std::size_t max_reply) const;

    Endpoint endpoint_;
    LoadedConfig config_;
    const Clock* clock_;
    ClientOptions options_;
};

} // namespace platform::s3
