#pragma once

// A lease in a JetStream key-value bucket: one key that only one holder owns at a time. The
// bucket's age limit is the lease: a holder that ends without letting go loses the key when its
// last write ages out, and a holder that renews writes again before that.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/error.h"

namespace platform::nats {

struct LeaseSettings {
    std::vector<std::string> servers;
    std::string creds_file;
    std::string token;
    std::string user;
    std::string password;
    std::string bucket;
    std::string key;
    std::string owner; // written as the value: who holds the lease
    std::chrono::milliseconds lease{30000};
    std::chrono::milliseconds timeout{5000}; // connecting and each request
};

class KvLease {
public:
    // Connects and finds or makes the bucket (with `lease` as its age limit).
    static Result<std::unique_ptr<KvLease>> open(const LeaseSettings& settings);
    ~KvLease();
    KvLease(const KvLease&) = delete;
    KvLease& operator=(const KvLease&) = delete;

    // Takes the key when nobody holds it: true when it is ours now.
    Result<bool> try_acquire();
    // Writes again on our revision; fails when the key is no longer ours (or unreachable).
    Status renew();
    // Gives the key up, only if it is still ours.
    void release();

    struct Impl;

private:
    explicit KvLease(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace platform::nats
