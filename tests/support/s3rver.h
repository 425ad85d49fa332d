#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

// The S3 test server (s3rver under node) on a free port of 127.0.0.1, with the bucket "photos"
// (and any `extra_buckets`) in a temporary directory. It verifies Signature Version 4 with the
// scope region the request names, so empty-region signing is checked for real. Requests without
// any signature are let through, which the helpers below use to seed and inspect objects.
// Throws std::runtime_error when the server does not come up.
class S3Server {
public:
    static constexpr const char* kAccessKey = "S3RVER";
    static constexpr const char* kSecretKey = "S3RVER";

    explicit S3Server(const std::vector<std::string>& extra_buckets = {});

    unsigned short port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string endpoint() const;

    // Unsigned PUT / GET of an object; `key` is unescaped.
    bool put(const std::string& bucket, const std::string& key, const std::string& body,
             const std::string& content_type = "application/octet-stream") const;
    // The object's body and Content-Type, or nothing when the server does not have it.
    struct Object {
        std::string body;
        std::string content_type;
    };
    std::optional<Object> get(const std::string& bucket, const std::string& key) const;

    // Every request the server has answered so far, in order.
    struct Request {
        std::string method;
        std::string path;           // as sent, escapes kept
        std::string security_token; // "-" when none was sent
        int status = 0;
    };
    std::vector<Request> requests() const;

private:
    TempDir dir_{"gbs3rver"};
    unsigned short port_ = 0;
    ChildProcess process_;
};

} // namespace testsupport
