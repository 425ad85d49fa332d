#pragma once

// The configuration keys the system reads, parsed once into an immutable snapshot. Modules read
// the current snapshot (a shared pointer loaded atomically, which libstdc++ does under a pooled
// mutex: not free on a hot path) instead of looking keys up as text on every use. Nothing else
// reads the text of platform/config: the snapshot is made from it.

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
#include "platform/http_server/listen_address.h"
#include "service/nats_settings.h"
#include "service/proxy_settings.h"

namespace service {

struct Settings {
    // HTTP server.
    std::string http_addr;                                     // HTTPAddr
    unsigned short http_port = 8080;                           // HTTPPort
    std::string run_mode = "prod";                             // RunMode (or GLIMMERBOX_RUNMODE)
    bool enable_gzip = false;                                  // EnableGzip
    std::size_t handler_threads = 0;                           // HandlerThreads; 0: the server's
    std::size_t handler_queue = 0;                             // HandlerQueue; 0: the server's
    std::optional<std::size_t> max_connections_per_client{64}; // nothing: the server's default
    // admin_addr; nothing: no admin listener.
    std::optional<platform::http::ListenAddress> admin_address =
        platform::http::ListenAddress{"127.0.0.1", 9090};
    std::string service_user = "glimmerbox";

    // Logging.
    std::string log_path; // empty: logs/glimmerbox.log under the root path
    int log_level = 0;
    bool file_line_num = true;
    std::string log_outputs; // set: no console output

    // Bucket events.
    std::string thumbbucket;
    std::int64_t thumbwidth = 0;
    std::int64_t thumbheight = 0;
    int work_thread = 10;
    QueueBackend queue_backend = QueueBackend::disk;
    NatsSettings nats;                    // with queue_backend = nats
    int image_threads = 0;                // 0: the machine's cores
    std::uint64_t image_memory_bytes = 0; // 0: the gate's default
    std::size_t max_source_bytes = std::size_t{256} << 20U;
    std::uint64_t max_source_pixels = 268402689;
    std::chrono::seconds ffmpeg_timeout{120};
    std::chrono::seconds download_timeout{600};
    std::string webhook_token;
    std::string allowed_origins;
    std::string callback_url;
    std::chrono::seconds enrich_timeout{15};
    std::size_t callback_max_in_flight = 256;
    // Creation records forwarded gain the picture's ThumbHash (X-Amz-Meta-Thumbhash).
    bool callback_thumbhash = false;
    // Reconciliation of the thumbnail bucket with its sources.
    std::vector<std::string> reconcile_buckets;
    std::string reconcile_endpoint;
    std::chrono::milliseconds reconcile_interval{0}; // read in hours; 0: no background pass

    // Image proxy.
    std::string proxy_prefix;
    std::string proxy_domain;
    std::string proxy_action_field_name = "_act";
    std::int64_t proxy_cache_times = 0; // days; 0: no disk cache
    std::chrono::seconds proxy_fetch_timeout{30};
    std::size_t proxy_upstream_fetches = 16;                          // 0: no bound
    std::uint64_t proxy_memory_bytes = std::uint64_t{256} << 20U;     // bodies held at once
    std::uint64_t proxy_cache_max_bytes = std::uint64_t{1024} << 20U; // 0: no bound
    bool proxy_conditional = false;
    // The action is a list of transformation parameters (proxy_transform.h).
    bool proxy_transforms = false;
    // Animated GIF and WebP keep their frames (with proxy_transforms), up to proxy_max_frames.
    bool proxy_animation = false;
    std::int64_t proxy_max_frames = 200;
    std::string proxy_sign_key;
    bool proxy_purge = false;
    // A created picture's width variants are made into the cache at once (prerender.h).
    bool proxy_prerender = false;
    // proxy_shared_cache "<bucket>[/<prefix>]": the second cache level in a bucket; empty: off.
    std::string shared_cache_bucket;
    std::string shared_cache_prefix; // empty, or ending in "/"
    std::string shared_cache_endpoint;
    std::chrono::milliseconds shared_cache_timeout{2000};
    ProxyVariantSettings proxy_variants;
    ProxyEncoderSettings proxy_encoder;
};

// What a key holds, for the key table.
enum class KeyKind { text, number, seconds, boolean, list, url, address };

// One row of the key table: its name as written in the file, what it holds, its default as
// text ("" when empty is the default), and how it is read into the snapshot. A reader returns an
// error text for a value that can never work; a value the system reads leniently (a number that
// is not one) takes the default instead. Rows without a reader are read elsewhere: RunMode by the
// configuration itself, the queue backend and NATS keys, and the proxy's variant, encoder and
// purge keys together with the keys they depend on.
struct KeyRow {
    std::string_view name;
    KeyKind kind;
    std::string_view fallback;
    std::optional<std::string> (*read)(Settings& settings, const std::optional<std::string>& raw);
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

// The current snapshot; the first call reads the process configuration if none was published.
std::shared_ptr<const Settings> settings();

// Makes `next` the snapshot that later calls of settings() return.
void publish_settings(std::shared_ptr<const Settings> next);

// Reads the process configuration and publishes the snapshot; returns its error lines.
std::vector<std::string> load_settings();

} // namespace service
