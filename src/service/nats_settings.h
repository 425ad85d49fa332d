#pragma once

// The settings of the stream as queue (queue_backend = nats), read once into the settings.

#include <chrono>
#include <string>
#include <vector>

#include "platform/config/config.h"
#include "platform/core/error.h"

namespace service {

enum class QueueBackend { disk, nats };

// `queue_backend`: empty or "disk" (the default), or "nats"; anything else is an error.
platform::Result<QueueBackend> configured_queue_backend(const platform::config::Config& config);

struct NatsSettings {
    std::vector<std::string> servers; // nats_url, split at commas
    std::string stream = "GLIMMERBOX";
    std::string subject = "minio.events";
    std::string durable = "glimmerbox";
    // The purge stream every instance reads (nats_purge_stream, default <stream>_PURGE); its
    // subject is its name.
    std::string purge_stream = "GLIMMERBOX_PURGE";
    // Credentials, never logged: nats_creds, else NATS_TOKEN, else NATS_USER + NATS_PASSWORD.
    std::string creds_file;
    std::string token;
    std::string user;
    std::string password;
    // How long the server waits for an acknowledgement; running jobs renew it.
    std::chrono::milliseconds ack_wait{std::chrono::minutes(2)};
    // Pause before a message whose job failed for a transient reason comes again.
    std::chrono::milliseconds retry_delay{std::chrono::seconds(10)};
    // Copies of the stream in a cluster, applied when the stream is made (1 to 5).
    int replicas = 1;
    // Pings on an idle link; two unanswered ones mark it dead, and it is reconnected.
    std::chrono::milliseconds ping_interval{std::chrono::seconds(3)};
};

// The nats_* keys and the credentials from the environment; a bad value is an error naming it.
platform::Result<NatsSettings> configured_nats_settings(const platform::config::Config& config);

} // namespace service
