#include "service/settings.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <limits>
#include <utility>

#include "platform/core/sizes.h"
#include "platform/core/text.h"
#include "platform/s3/endpoint.h"
#include "service/allowed_origins.h"
#include "service/proxy_settings.h"
#include "structs/event_key.h"

namespace service {

namespace {

using Raw = std::optional<std::string>;
using Problem = std::optional<std::string>;

// The value as a decimal integer; empty, absent or not a number gives nothing.
std::optional<std::int64_t> number(const Raw& raw) {
    return raw ? platform::parse_decimal(*raw) : std::nullopt;
}

bool boolean(const Raw& raw, bool fallback) {
    return platform::config::parse_bool(raw.value_or(""), fallback);
}

template <auto Member> Problem text(Settings& s, const Raw& raw) {
    s.*Member = raw.value_or("");
    return {};
}

// Whole seconds in [1, Most]; anything else keeps the default.
template <auto Member, std::int64_t Most> Problem seconds(Settings& s, const Raw& raw) {
    if (auto value = number(raw); value && *value > 0 && *value <= Most) {
        s.*Member = std::chrono::seconds(*value);
    }
    return {};
}

// A switch: true/false/on/off/yes/no/1/0 (any case); anything else reads `Fallback`.
template <auto Member, bool Fallback> Problem flag(Settings& s, const Raw& raw) {
    s.*Member = boolean(raw, Fallback);
    return {};
}

// A text whose empty value keeps the default.
template <auto Member> Problem text_or_default(Settings& s, const Raw& raw) {
    if (raw && !raw->empty()) {
        s.*Member = *raw;
    }
    return {};
}

// A side or a count where anything but a positive number reads 0.
template <auto Member> Problem positive_or_zero(Settings& s, const Raw& raw) {
    const auto value = number(raw);
    s.*Member = value && *value > 0 ? *value : 0;
    return {};
}

// A count in [Least, Most]; anything else keeps the default.
template <auto Member, std::int64_t Least, std::int64_t Most>
Problem bounded_count(Settings& s, const Raw& raw) {
    if (auto value = number(raw); value && *value >= Least && *value <= Most) {
        s.*Member = static_cast<std::remove_reference_t<decltype(s.*Member)>>(*value);
    }
    return {};
}

Problem http_port(Settings& s, const Raw& raw) {
    const std::int64_t port = number(raw).value_or(8080);
    s.http_port = static_cast<unsigned short>(port > 0 && port < 65536 ? port : 8080);
    return {};
}

Problem max_connections_per_client(Settings& s, const Raw& raw) {
    // Negative values keep the server's default; 0 lifts the cap.
    const std::int64_t value = number(raw).value_or(64);
    s.max_connections_per_client =
        value >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(value)) : std::nullopt;
    return {};
}

Problem admin_addr(Settings& s, const Raw& raw) {
    // Absent: the default address; present and empty: no admin listener.
    if (!raw) {
        return {};
    }
    const std::string_view text = platform::trim_space(*raw);
    if (text.empty()) {
        s.admin_address.reset();
        return {};
    }
    auto address = platform::http::parse_listen_address(text);
    if (!address) {
        return "admin_addr: " + address.error().message;
    }
    s.admin_address = std::move(*address);
    return {};
}

Problem log_level(Settings& s, const Raw& raw) {
    s.log_level = static_cast<int>(number(raw).value_or(0));
    return {};
}

Problem image_memory_mb(Settings& s, const Raw& raw) {
    if (auto mb = number(raw); mb && *mb > 0 && *mb <= 1'048'576) {
        s.image_memory_bytes = static_cast<std::uint64_t>(*mb) << 20U;
    }
    return {};
}

Problem proxy_memory_mb(Settings& s, const Raw& raw) {
    if (auto mb = number(raw); mb && *mb > 0 && *mb <= 1'048'576) {
        s.proxy_memory_bytes = static_cast<std::uint64_t>(*mb) << 20U;
    }
    return {};
}

// The request text is appended to the domain: a domain that ends inside its host or port (no
// "/", "?" or "#" after "scheme://host") makes every appended text another host, and every
// proxy request is refused.
Problem proxy_domain(Settings& s, const Raw& raw) {
    s.proxy_domain = raw.value_or("");
    const auto scheme = s.proxy_domain.find("://");
    if (s.proxy_prefix.empty() || scheme == std::string::npos ||
        s.proxy_domain.find_first_of("/?#", scheme + 3) != std::string::npos) {
        return {};
    }
    return "proxy_domain = " + s.proxy_domain +
           R"(: must end with "/" (the request path is appended to it, so every proxy request )"
           "would name another host)";
}

// "<bucket>[/<prefix>]": an S3 bucket name and a key prefix without empty, "." or ".." parts.
// Read after proxy_transforms, which it needs.
Problem proxy_animation(Settings& s, const Raw& raw) {
    s.proxy_animation = boolean(raw, false);
    if (s.proxy_animation && !s.proxy_transforms) {
        return "proxy_animation = on needs proxy_transforms = on";
    }
    return {};
}

Problem proxy_shared_cache(Settings& s, const Raw& raw) {
    const std::string value(platform::trim_space(raw.value_or("")));
    s.shared_cache_bucket.clear();
    s.shared_cache_prefix.clear();
    if (value.empty()) {
        return {};
    }
    const auto slash = value.find('/');
    const std::string bucket = value.substr(0, slash);
    std::string prefix = slash == std::string::npos ? "" : value.substr(slash + 1);
    bool bucket_ok =
        bucket.size() >= 3 && bucket.size() <= 63 &&
        bucket.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") == std::string::npos &&
        std::isalnum(static_cast<unsigned char>(bucket.front())) != 0 &&
        std::isalnum(static_cast<unsigned char>(bucket.back())) != 0;
    if (!prefix.empty() && !prefix.ends_with('/')) {
        prefix += '/';
    }
    bool prefix_ok = prefix.size() <= 512;
    for (std::string_view rest = prefix; prefix_ok && !rest.empty();) {
        const auto end = rest.find('/');
        const std::string_view part = rest.substr(0, end);
        rest = rest.substr(end + 1);
        prefix_ok = !part.empty() && part != "." && part != ".." &&
                    std::all_of(part.begin(), part.end(),
                                [](unsigned char c) { return c > ' ' && c < 0x7f && c != '\\'; });
    }
    if (!bucket_ok || !prefix_ok) {
        return "proxy_shared_cache = " + value +
               ": not a bucket name (3 to 63 lower-case letters, digits, dots and hyphens), "
               "optionally followed by /prefix";
    }
    s.shared_cache_bucket = bucket;
    s.shared_cache_prefix = prefix;
    return {};
}

Problem proxy_shared_cache_endpoint(Settings& s, const Raw& raw) {
    s.shared_cache_endpoint = std::string(platform::trim_space(raw.value_or("")));
    if (s.shared_cache_bucket.empty()) {
        return {};
    }
    if (s.shared_cache_endpoint.empty()) {
        return std::string("proxy_shared_cache needs proxy_shared_cache_endpoint: the S3 server "
                           "that holds the bucket");
    }
    if (auto parsed = platform::s3::parse_endpoint(s.shared_cache_endpoint); !parsed) {
        return "proxy_shared_cache_endpoint = " + s.shared_cache_endpoint + ": " +
               parsed.error().message;
    }
    return {};
}

// Whole seconds from 1 to 60: a lookup on every local miss must stay short.
Problem proxy_shared_cache_timeout(Settings& s, const Raw& raw) {
    if (!raw || platform::trim_space(*raw).empty()) {
        return {};
    }
    const auto value = platform::parse_decimal(platform::trim_space(*raw));
    if (!value || *value < 1 || *value > 60) {
        return "proxy_shared_cache_timeout = " + *raw + ": not a number of seconds from 1 to 60";
    }
    s.shared_cache_timeout = std::chrono::seconds(*value);
    return {};
}

Problem proxy_cache_max_size(Settings& s, const Raw& raw) {
    constexpr std::int64_t kDefaultMiB = 1024;
    const std::int64_t mib = raw && !raw->empty() ? number(raw).value_or(kDefaultMiB) : kDefaultMiB;
    // Beyond what 64 bits of bytes count is no bound at all.
    constexpr auto kMaxMiB =
        static_cast<std::int64_t>(std::numeric_limits<std::uint64_t>::max() / platform::kMiB);
    s.proxy_cache_max_bytes =
        mib <= 0 || mib >= kMaxMiB ? 0 : static_cast<std::uint64_t>(mib) * platform::kMiB;
    return {};
}

Problem reconcile_buckets(Settings& s, const Raw& raw) {
    s.reconcile_buckets.clear();
    const std::string list = raw.value_or("");
    for (std::string_view rest = list; !rest.empty();) {
        const auto comma = rest.find(',');
        const std::string_view name = platform::trim_blanks(rest.substr(0, comma));
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
        if (name.empty()) {
            continue;
        }
        if (!structs::valid_bucket_name(name)) {
            return "reconcile_buckets: " + std::string(name) + " is no bucket name";
        }
        s.reconcile_buckets.emplace_back(name);
    }
    return {};
}

Problem reconcile_endpoint(Settings& s, const Raw& raw) {
    s.reconcile_endpoint = std::string(platform::trim_blanks(raw.value_or("")));
    if (!s.reconcile_endpoint.empty()) {
        if (auto endpoint = platform::s3::parse_endpoint(s.reconcile_endpoint); !endpoint) {
            return "reconcile_endpoint = " + s.reconcile_endpoint + ": " + endpoint.error().message;
        }
    }
    return {};
}

// Hours, with a fraction allowed ("0.5", and short intervals for tests); 0 is off.
Problem reconcile_interval(Settings& s, const Raw& raw) {
    const std::string value = raw.value_or("");
    const std::string_view text = platform::trim_blanks(value);
    if (text.empty()) {
        return {};
    }
    const auto problem = [&text] {
        return "reconcile_interval = " + std::string(text) +
               ": hours from 0 (off) to 8760, a fraction allowed, at least one second";
    };
    const auto dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view fraction =
        dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    const auto digits = [](std::string_view d) {
        return d.size() <= 9 &&
               std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if ((whole.empty() && fraction.empty()) || !digits(whole) || !digits(fraction) ||
        (dot != std::string_view::npos && fraction.empty())) {
        return problem();
    }
    constexpr std::int64_t kMsPerHour = 3'600'000;
    std::int64_t ms = 0;
    for (char c : whole) {
        ms = ms * 10 + (c - '0');
    }
    if (ms > 8760) {
        return problem();
    }
    ms *= kMsPerHour;
    std::int64_t scale = kMsPerHour;
    for (char c : fraction) {
        scale /= 10;
        ms += (c - '0') * scale;
    }
    if (ms != 0 && ms < 1000) {
        return problem();
    }
    s.reconcile_interval = std::chrono::milliseconds(ms);
    return {};
}

// What the reconciliation keys need of each other and of the event keys.
void check_reconcile(const Settings& s, std::vector<std::string>& errors) {
    if (s.reconcile_interval.count() > 0 &&
        (s.thumbbucket.empty() || s.reconcile_endpoint.empty() || s.reconcile_buckets.empty())) {
        errors.emplace_back("reconcile_interval is set: it needs thumbbucket, reconcile_endpoint "
                            "and reconcile_buckets");
    }
    for (const auto& bucket : s.reconcile_buckets) {
        if (bucket == s.thumbbucket) {
            errors.push_back("reconcile_buckets: " + bucket +
                             " is the thumbnail bucket, which holds no sources");
        }
    }
    // Thumbnails of a pass are made like those of a notification from that server.
    if (!s.reconcile_endpoint.empty() && !platform::trim_blanks(s.allowed_origins).empty()) {
        auto endpoint = platform::s3::parse_endpoint(s.reconcile_endpoint);
        if (endpoint && !origin_allowed(*endpoint, s.allowed_origins)) {
            errors.push_back("reconcile_endpoint = " + s.reconcile_endpoint +
                             ": not one of allowed_origins");
        }
    }
}

constexpr auto kKeys = std::to_array<KeyRow>({
    // HTTP server.
    {"HTTPAddr", KeyKind::address, "", &text<&Settings::http_addr>},
    {"HTTPPort", KeyKind::number, "8080", &http_port},
    {"RunMode", KeyKind::text, "prod", nullptr},
    {"EnableGzip", KeyKind::boolean, "false", &flag<&Settings::enable_gzip, false>},
    {"HandlerThreads", KeyKind::number, "32",
     &bounded_count<&Settings::handler_threads, 1, std::numeric_limits<int>::max()>},
    {"HandlerQueue", KeyKind::number, "256",
     &bounded_count<&Settings::handler_queue, 1, std::numeric_limits<int>::max()>},
    {"MaxConnectionsPerClient", KeyKind::number, "64", &max_connections_per_client},
    {"admin_addr", KeyKind::address, "127.0.0.1:9090", &admin_addr},
    {"service_user", KeyKind::text, "glimmerbox", &text_or_default<&Settings::service_user>},
    // Logging.
    {"log_path", KeyKind::text, "", &text<&Settings::log_path>},
    {"log_level", KeyKind::number, "0", &log_level},
    {"FileLineNum", KeyKind::boolean, "true", &flag<&Settings::file_line_num, true>},
    {"LogOutputs", KeyKind::text, "", &text<&Settings::log_outputs>},
    // Bucket events.
    {"thumbbucket", KeyKind::text, "", &text<&Settings::thumbbucket>},
    {"thumbwidth", KeyKind::number, "0", &positive_or_zero<&Settings::thumbwidth>},
    {"thumbheight", KeyKind::number, "0", &positive_or_zero<&Settings::thumbheight>},
    {"work_thread", KeyKind::number, "10", &bounded_count<&Settings::work_thread, 1, INT_MAX>},
    {"queue_backend", KeyKind::text, "disk", nullptr},
    {"nats_url", KeyKind::list, "nats://127.0.0.1:4222", nullptr},
    {"nats_stream", KeyKind::text, "GLIMMERBOX", nullptr},
    {"nats_subject", KeyKind::text, "minio.events", nullptr},
    {"nats_durable", KeyKind::text, "glimmerbox", nullptr},
    {"nats_purge_stream", KeyKind::text, "", nullptr},
    {"nats_creds", KeyKind::text, "", nullptr},
    {"nats_ack_wait", KeyKind::seconds, "120", nullptr},
    {"nats_retry_delay", KeyKind::seconds, "10", nullptr},
    {"nats_replicas", KeyKind::number, "1", nullptr},
    {"nats_ping_interval", KeyKind::seconds, "3", nullptr},
    {"image_threads", KeyKind::number, "", &bounded_count<&Settings::image_threads, 1, 256>},
    {"image_memory_mb", KeyKind::number, "256", &image_memory_mb},
    {"max_source_bytes", KeyKind::number, "268435456",
     &bounded_count<&Settings::max_source_bytes, 1, std::numeric_limits<std::int64_t>::max()>},
    {"max_source_pixels", KeyKind::number, "268402689",
     &bounded_count<&Settings::max_source_pixels, 1, std::numeric_limits<std::int64_t>::max()>},
    {"ffmpeg_timeout", KeyKind::seconds, "120",
     &seconds<&Settings::ffmpeg_timeout, std::numeric_limits<std::int64_t>::max()>},
    {"download_timeout", KeyKind::seconds, "600", &seconds<&Settings::download_timeout, 86400>},
    {"webhook_token", KeyKind::text, "", &text<&Settings::webhook_token>},
    {"allowed_origins", KeyKind::list, "", &text<&Settings::allowed_origins>},
    {"callback_url", KeyKind::url, "", &text<&Settings::callback_url>},
    {"enrich_timeout", KeyKind::seconds, "15", &seconds<&Settings::enrich_timeout, 3600>},
    {"callback_max_in_flight", KeyKind::number, "256",
     &bounded_count<&Settings::callback_max_in_flight, 1, 10000>},
    {"callback_thumbhash", KeyKind::boolean, "off", &flag<&Settings::callback_thumbhash, false>},
    {"reconcile_buckets", KeyKind::list, "", &reconcile_buckets},
    {"reconcile_endpoint", KeyKind::url, "", &reconcile_endpoint},
    {"reconcile_interval", KeyKind::number, "0", &reconcile_interval},
    // Image proxy (the prefix before the domain: the domain is checked only with the proxy on).
    {"proxy_prefix", KeyKind::text, "", &text<&Settings::proxy_prefix>},
    {"proxy_domain", KeyKind::url, "", &proxy_domain},
    {"proxy_action_field_name", KeyKind::text, "_act",
     &text_or_default<&Settings::proxy_action_field_name>},
    {"proxy_cache_times", KeyKind::number, "0", &positive_or_zero<&Settings::proxy_cache_times>},
    {"proxy_fetch_timeout", KeyKind::seconds, "30",
     &seconds<&Settings::proxy_fetch_timeout, 86400>},
    {"proxy_upstream_fetches", KeyKind::number, "16",
     &bounded_count<&Settings::proxy_upstream_fetches, 0, 1024>},
    {"proxy_memory_mb", KeyKind::number, "256", &proxy_memory_mb},
    {"proxy_cache_max_size", KeyKind::number, "1024", &proxy_cache_max_size},
    {"proxy_conditional", KeyKind::boolean, "off", &flag<&Settings::proxy_conditional, false>},
    {"proxy_transforms", KeyKind::boolean, "off", &flag<&Settings::proxy_transforms, false>},
    {"proxy_animation", KeyKind::boolean, "off", &proxy_animation},
    {"proxy_max_frames", KeyKind::number, "200",
     &bounded_count<&Settings::proxy_max_frames, 1, 100000>},
    {"proxy_sign_key", KeyKind::text, "", &text<&Settings::proxy_sign_key>},
    {"proxy_widths", KeyKind::list, "", nullptr},
    {"proxy_formats", KeyKind::list, "", nullptr},
    {"proxy_webp_quality", KeyKind::number, "80", nullptr},
    {"proxy_avif_quality", KeyKind::number, "50", nullptr},
    {"proxy_avif_effort", KeyKind::number, "4", nullptr},
    {"proxy_purge", KeyKind::boolean, "off", nullptr},
    {"proxy_shared_cache", KeyKind::text, "", &proxy_shared_cache},
    {"proxy_shared_cache_endpoint", KeyKind::url, "", &proxy_shared_cache_endpoint},
    {"proxy_shared_cache_timeout", KeyKind::seconds, "2", &proxy_shared_cache_timeout},
    {"proxy_prerender", KeyKind::boolean, "off", &flag<&Settings::proxy_prerender, false>},
});

// The keys read together: the queue's backend and, for NATS, its keys; the proxy's variants,
// encoder and purge.
void read_grouped(const platform::config::Config& config, Settings& s,
                  std::vector<std::string>& errors) {
    auto backend = configured_queue_backend(config);
    if (!backend) {
        errors.push_back(backend.error().message);
    } else {
        s.queue_backend = *backend;
    }
    if (s.queue_backend == QueueBackend::nats) {
        if (auto nats = configured_nats_settings(config); nats) {
            s.nats = std::move(*nats);
        } else {
            errors.push_back(nats.error().message);
        }
    }
    const ConfigLookup get = [&config](std::string_view key) { return config.get(key); };
    // Their parsers name each bad key on a line of its own.
    const auto add_lines = [&errors](const std::string& lines) {
        for (std::string_view rest = lines; !rest.empty();) {
            const auto eol = rest.find('\n');
            errors.emplace_back(rest.substr(0, eol));
            rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        }
    };
    if (auto variants = parse_proxy_variants(get); variants) {
        s.proxy_variants = std::move(*variants);
    } else {
        add_lines(variants.error().message);
    }
    if (auto encoder = parse_proxy_encoder(get); encoder) {
        s.proxy_encoder = *encoder;
    } else {
        add_lines(encoder.error().message);
    }
    if (auto purge = parse_proxy_purge(config.get("proxy_purge"), s.proxy_variants); !purge) {
        errors.push_back(purge.error().message);
    } else if (*purge && s.thumbbucket.empty()) {
        errors.emplace_back("proxy_purge = on needs thumbbucket: removal notifications are "
                            "worked on only while the event queue runs");
    } else {
        s.proxy_purge = *purge;
    }
}

// Read and replaced through std::atomic_load/atomic_store: libstdc++ 12's
// std::atomic<std::shared_ptr> guards itself with a lock bit that ThreadSanitizer cannot see,
// while these take a lock it knows.
std::shared_ptr<const Settings>& current() {
    static std::shared_ptr<const Settings> snapshot =
        read_settings(platform::config::app()).settings;
    return snapshot;
}

} // namespace

std::span<const KeyRow> settings_keys() {
    return kKeys;
}

SettingsRead read_settings(const platform::config::Config& config) {
    auto s = std::make_shared<Settings>();
    std::vector<std::string> errors;
    for (const KeyRow& row : kKeys) {
        if (row.read == nullptr) {
            continue;
        }
        if (auto problem = row.read(*s, config.find(row.name))) {
            errors.push_back(std::move(*problem));
        }
    }
    s->run_mode = config.run_mode();
    read_grouped(config, *s, errors);
    check_reconcile(*s, errors);
    return {std::move(s), std::move(errors)};
}

std::shared_ptr<const Settings> settings() {
    return std::atomic_load(&current());
}

void publish_settings(std::shared_ptr<const Settings> next) {
    std::atomic_store(&current(), std::move(next));
}

std::vector<std::string> load_settings() {
    auto read = read_settings(platform::config::app());
    publish_settings(std::move(read.settings));
    return std::move(read.errors);
}

} // namespace service
