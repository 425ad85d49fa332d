#pragma once

// The settings of the stream as queue (queue_backend = nats): their keys are rows of the settings
// table (settings.cpp), which holds their defaults; the checks of their values are here.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace service {

enum class QueueBackend { disk, nats };

struct NatsSettings {
    std::vector<std::string> servers; // nats_url, split at commas
    std::string stream;
    std::string subject;
    std::string durable;
    // The purge stream every instance reads (nats_purge_stream, default <stream>_PURGE); its
    // subject is its name.
    std::string purge_stream;
    // Credentials, never logged: nats_creds, else NATS_TOKEN, else NATS_USER + NATS_PASSWORD.
    std::string creds_file;
    std::string token;
    std::string user;
    std::string password;
    // How long the server waits for an acknowledgement; running jobs renew it.
    std::chrono::milliseconds ack_wait{};
    // Pause before a message whose job failed for a transient reason comes again.
    std::chrono::milliseconds retry_delay{};
    // Copies of the stream in a cluster, applied when the stream is made (1 to 5).
    int replicas{};
    // Pings on an idle link; two unanswered ones mark it dead, and it is reconnected.
    std::chrono::milliseconds ping_interval{};
};

// nats_url: server URLs separated by commas, each nats:// or tls://, at least one.
platform::Result<std::vector<std::string>> parse_nats_servers(std::string_view text);

// Stream and consumer names become subjects of the server's API: no dots, wildcards, blanks
// or path separators.
bool valid_nats_name(std::string_view name);
bool valid_nats_subject(std::string_view subject);

} // namespace service
