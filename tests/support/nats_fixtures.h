#pragma once

// What the stream-as-queue tests share: recorded MinIO notifications, instance settings, a
// publisher as MinIO's NATS target, and counts over logs and the S3 server's requests.

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "platform/nats/client.h"
#include "support/s3rver.h"
#include "support/service_instance.h"

namespace testsupport {

class NatsServer;

constexpr int kNatsWorkThreads = 4;
inline const std::string kNatsSubject = "minio.events";

std::string replaced(std::string text, const std::string& from, const std::string& to);

// A recorded MinIO notification (tests/fixtures) about photos/<key> on the S3 server at
// `endpoint`; `key` holds no characters that need escaping but "/".
std::string recorded(bool created, const std::string& key, const std::string& endpoint);

// An instance with thumbnails on, taking its work from the stream at `nats_url`.
ServiceInstance::Options nats_instance_options(const std::string& nats_url,
                                               const std::string& extra = {},
                                               int ack_wait_seconds = 5);
ServiceInstance::Options nats_instance_options(const NatsServer& nats,
                                               const std::string& extra = {},
                                               int ack_wait_seconds = 5);

// Whether the instance has bound its consumer (at least `times` times).
bool consuming(const ServiceInstance& svc, std::size_t times = 1);
void wait_consuming(const ServiceInstance& svc);

// A publisher as MinIO's NATS target with JetStream on: each message is stored before the next.
class Publisher {
public:
    explicit Publisher(const std::string& url);
    explicit Publisher(const NatsServer& nats);
    // The stream sequence.
    std::uint64_t publish(std::string_view body);

private:
    std::unique_ptr<platform::nats::Client> client_;
};

std::size_t count_of(const std::string& text, const std::string& needle);

// The index in "<prefix><index>.jpg" at the end of a request path, or -1.
int index_in(const std::string& path, const std::string& prefix);

// Indexes whose thumbnail the S3 server saw deleted (removals) or stored (creations).
std::set<int> done_indexes(const S3Server& s3, const std::string& prefix);

} // namespace testsupport
