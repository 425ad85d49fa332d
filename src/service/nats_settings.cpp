#include "service/nats_settings.h"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/config/config.h"
#include "platform/core/text.h"
#include "service/settings.h"

namespace service {

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Stream and consumer names become subjects of the server's API: no dots, wildcards, blanks
// or path separators.
bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 255) {
        return false;
    }
    for (unsigned char c : name) {
        if (c <= ' ' || c >= 0x7f || c == '.' || c == '*' || c == '>' || c == '/' || c == '\\') {
            return false;
        }
    }
    return true;
}

bool valid_subject(std::string_view subject) {
    if (subject.empty() || subject.size() > 1024 || subject.front() == '.' ||
        subject.back() == '.' || subject.find("..") != std::string_view::npos) {
        return false;
    }
    for (unsigned char c : subject) {
        if (c <= ' ' || c >= 0x7f) {
            return false;
        }
    }
    return true;
}

// A whole number of seconds in [1, limit], the fallback when unset.
platform::Result<std::chrono::milliseconds> seconds_key(const platform::config::Config& config,
                                                        std::string_view key,
                                                        std::chrono::milliseconds fallback,
                                                        long long limit) {
    const std::string text = config.get(key);
    if (text.empty()) {
        return fallback;
    }
    auto value = platform::parse_decimal(platform::trim_space(text));
    if (!value || *value < 1 || *value > limit) {
        return platform::fail(
            fmt::format("{} must be a number of seconds from 1 to {}", key, limit));
    }
    return std::chrono::milliseconds(*value * 1000);
}

} // namespace

platform::Result<QueueBackend> configured_queue_backend(const platform::config::Config& config) {
    const std::string value =
        platform::ascii_lower(platform::trim_space(config.get("queue_backend")));
    if (value.empty() || value == "disk") {
        return QueueBackend::disk;
    }
    if (value == "nats") {
        return QueueBackend::nats;
    }
    return platform::fail("queue_backend must be disk or nats");
}

platform::Result<NatsSettings> configured_nats_settings(const platform::config::Config& config) {
    NatsSettings settings;
    std::string urls = config.find("nats_url").value_or("nats://127.0.0.1:4222");
    for (std::string_view rest = urls; !rest.empty();) {
        const auto comma = rest.find(',');
        const std::string_view url = platform::trim_space(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (url.empty()) {
            continue;
        }
        if (!url.starts_with("nats://") && !url.starts_with("tls://")) {
            return platform::fail("nats_url: each URL must start with nats:// or tls://");
        }
        settings.servers.emplace_back(url);
    }
    if (settings.servers.empty()) {
        return platform::fail("nats_url must name at least one server");
    }
    settings.stream = config.find("nats_stream").value_or(settings.stream);
    settings.subject = config.find("nats_subject").value_or(settings.subject);
    settings.durable = config.find("nats_durable").value_or(settings.durable);
    if (!valid_name(settings.stream)) {
        return platform::fail("nats_stream must be a name without dots, wildcards or blanks");
    }
    settings.purge_stream = config.find("nats_purge_stream").value_or("");
    if (platform::trim_space(settings.purge_stream).empty()) {
        settings.purge_stream = settings.stream + "_PURGE";
    }
    if (!valid_name(settings.purge_stream) || settings.purge_stream == settings.stream) {
        return platform::fail("nats_purge_stream must be a name without dots, wildcards or "
                              "blanks, other than nats_stream");
    }
    if (!valid_name(settings.durable)) {
        return platform::fail("nats_durable must be a name without dots, wildcards or blanks");
    }
    if (!valid_subject(settings.subject)) {
        return platform::fail("nats_subject must be a subject without blanks or empty parts");
    }
    settings.creds_file = config.get("nats_creds");
    settings.token = env("NATS_TOKEN");
    settings.user = env("NATS_USER");
    settings.password = env("NATS_PASSWORD");
    auto ack_wait = seconds_key(config, "nats_ack_wait", settings.ack_wait, 3600);
    if (!ack_wait) {
        return tl::unexpected(ack_wait.error());
    }
    settings.ack_wait = *ack_wait;
    auto retry_delay = seconds_key(config, "nats_retry_delay", settings.retry_delay, 3600);
    if (!retry_delay) {
        return tl::unexpected(retry_delay.error());
    }
    settings.retry_delay = *retry_delay;
    auto ping_interval = seconds_key(config, "nats_ping_interval", settings.ping_interval, 600);
    if (!ping_interval) {
        return tl::unexpected(ping_interval.error());
    }
    settings.ping_interval = *ping_interval;
    if (const std::string text = config.get("nats_replicas"); !text.empty()) {
        // A cluster keeps at most 5 copies of a stream.
        auto value = platform::parse_decimal(platform::trim_space(text));
        if (!value || *value < 1 || *value > 5) {
            return platform::fail("nats_replicas must be a number from 1 to 5");
        }
        settings.replicas = static_cast<int>(*value);
    }
    return settings;
}

} // namespace service
