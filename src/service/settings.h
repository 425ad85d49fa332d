#pragma once

// The configuration keys the system reads, parsed once into an immutable snapshot. A request or a
// job takes the snapshot once at its start and hands `const Settings&` down. Taking it costs one
// atomic load of a publish counter: each thread keeps a copy of the snapshot it took last and
// loads the shared pointer again (an atomic load, which libstdc++ does under a pooled mutex) only
// after a publish. Nothing else reads the text of platform/config: the snapshot is made from it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config/config.h"
#include "platform/core/error.h"
#include "platform/http_client/url_text.h"
#include "platform/http_server/listen_address.h"
#include "service/nats_settings.h"
#include "service/proxy_settings.h"

namespace service {

// Every member is set by read_settings from the key table (settings.cpp), which holds each key's
// default: a Settings is made by reading a configuration, an empty one for the defaults.
struct Settings {
    // HTTP server.
    std::string http_addr;                                      // HTTPAddr; empty: all interfaces
    unsigned short http_port{};                                 // HTTPPort
    std::string run_mode;                                       // RunMode (or GLIMMERBOX_RUNMODE)
    bool enable_gzip{};                                         // EnableGzip
    std::size_t handler_threads{};                              // HandlerThreads
    std::size_t handler_queue{};                                // HandlerQueue
    std::optional<std::size_t> max_connections_per_client;      // nothing: no cap
    std::optional<platform::http::ListenAddress> admin_address; // nothing: no admin listener
    std::string service_user;

    // Logging.
    std::string log_path; // empty: logs/glimmerbox.log under the root path
    int log_level{};
    bool file_line_num{};
    std::string log_outputs; // set: no console output

    // Bucket events.
    std::string thumbbucket;
    std::int64_t thumbwidth{};
    std::int64_t thumbheight{};
    int work_thread{};
    QueueBackend queue_backend{};
    NatsSettings nats;   // read with queue_backend = nats
    int image_threads{}; // 0: the machine's cores
    std::uint64_t image_memory_bytes{};
    std::size_t max_source_bytes{};
    std::uint64_t max_source_pixels{};
    std::chrono::seconds ffmpeg_timeout{};
    std::chrono::seconds download_timeout{};
    std::string webhook_token;
    // Origins ("scheme://host:port", as platform::s3::Endpoint::origin spells them); empty: any.
    std::vector<std::string> allowed_origins;
    std::string callback_url; // empty, or an http(s) URL
    std::chrono::seconds enrich_timeout{};
    std::size_t callback_max_in_flight{};
    // Creation records forwarded gain the picture's ThumbHash (X-Amz-Meta-Thumbhash).
    bool callback_thumbhash{};
    // Reconciliation of the thumbnail bucket with its sources.
    std::vector<std::string> reconcile_buckets;
    std::string reconcile_endpoint;                 // empty, or an S3 endpoint URL
    std::chrono::milliseconds reconcile_interval{}; // read in hours; 0: no background pass

    // Image proxy.
    std::string proxy_prefix;
    std::string proxy_domain;
    // proxy_domain's scheme, host and port; nothing when it names no host to fetch from.
    std::optional<platform::http_client::UrlParts> proxy_domain_url;
    std::string proxy_action_field_name;
    std::int64_t proxy_cache_times{}; // days; 0: no disk cache
    std::chrono::seconds proxy_fetch_timeout{};
    std::size_t proxy_upstream_fetches{};  // 0: no bound
    std::uint64_t proxy_memory_bytes{};    // bodies held at once
    std::uint64_t proxy_cache_max_bytes{}; // 0: no bound
    bool proxy_conditional{};
    // The action is a list of transformation parameters (proxy_transform.h).
    bool proxy_transforms{};
    // Animated GIF and WebP keep their frames (with proxy_transforms), up to proxy_max_frames.
    bool proxy_animation{};
    std::int64_t proxy_max_frames{};
    std::string proxy_sign_key;
    bool proxy_purge{};
    // A created picture's width variants are made into the cache at once (prerender.h).
    bool proxy_prerender{};
    // proxy_shared_cache "<bucket>[/<prefix>]": the second cache level in a bucket; empty: off.
    std::string shared_cache_bucket;
    std::string shared_cache_prefix; // empty, or ending in "/"
    std::string shared_cache_endpoint;
    std::chrono::milliseconds shared_cache_timeout{};
    ProxyVariantSettings proxy_variants;
    ProxyEncoderSettings proxy_encoder;
};

// One row of the key table: the key as written in the file, its default as the file would spell
// it, and its reader. The reader parses the key's text (the default's when the key is absent)
// into the snapshot and checks it: a value that can never work is an error naming the key; a
// value the system reads leniently (a count that is not one) reads the default instead. Rows
// are read in order, so a reader may look at the keys above it.
struct KeyRow {
    std::string_view name;
    std::string_view fallback;
    platform::Status (*read)(Settings& settings, std::string_view text, const KeyRow& row);
};

// Every key the system reads, in the order they are read.
std::span<const KeyRow> settings_keys();

struct SettingsRead {
    std::shared_ptr<const Settings> settings;
    // One line per bad key, naming the key (and its value where it can be shown). They refuse a
    // run; the snapshot is usable all the same (the verbs and the tests use it).
    std::vector<std::string> errors;
};

// Reads every key of `config`.
SettingsRead read_settings(const platform::config::Config& config);

// The current snapshot: the defaults (the settings of an empty configuration) until a publish.
// Each thread keeps the one it took last and takes it again only after a publish: no lock.
// Taken at the edges only (a request's entry, a job's or a clean-up pass's start, the start of
// the process) and handed down from there.
std::shared_ptr<const Settings> settings();

// Makes `next` the snapshot that later calls of settings() return.
void publish_settings(std::shared_ptr<const Settings> next);

} // namespace service
