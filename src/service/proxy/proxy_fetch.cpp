#include "service/proxy/proxy_fetch.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "fixed_texts.h"
#include "platform/core/text.h"
#include "platform/http_client/http_client.h"
#include "platform/http_client/url_text.h"
#include "platform/image/pipeline.h"
#include "platform/image/resample.h"
#include "platform/image/runtime.h"
#include "platform/log/logger.h"
#include "service/cache/cache_store.h"
#include "service/fetch_limits.h"
#include "service/image_work.h"
#include "service/proxy/picture_info.h"
#include "service/proxy/shared_cache.h"
#include "service/proxy/single_flight.h"
#include "service/proxy/transform_job.h"
#include "service/service_metrics.h"
#include "service/settings.h"
#include "service/thumbs/orientation.h"
#include "service/thumbs/video_frame.h"

namespace service {

namespace {

namespace image = platform::image;
using platform::log::outside_text;

constexpr int kJpegQuality = 75;
constexpr int kStillQuality = 95;

// How long a proxy request waits for its turn at picture work: its client is waiting too.
constexpr auto kProxyAdmissionWait = std::chrono::seconds(30);

// How a resized picture is encoded: its own format, or the one asked for.
image::Format source_of(ProxyCodec codec) {
    switch (codec) {
    case ProxyCodec::png:
        return image::Format::Png;
    case ProxyCodec::gif:
        return image::Format::Gif;
    case ProxyCodec::webp:
        return image::Format::Webp;
    case ProxyCodec::jpeg:
        return image::Format::Jpeg;
    case ProxyCodec::none:
        break;
    }
    return image::Format::Any;
}

void set_output(image::PictureJob& job, ProxyCodec codec, ProxyFormat format,
                const ProxyEncoderSettings& encoder) {
    job.output = codec == ProxyCodec::png ? image::Output::Png : image::Output::Jpeg;
    job.quality = kJpegQuality;
    if (format == ProxyFormat::own && codec == ProxyCodec::gif) {
        job.output = image::Output::Gif;
        return;
    }
    if (format == ProxyFormat::own && codec == ProxyCodec::webp) {
        format = ProxyFormat::webp;
    }
    if (format == ProxyFormat::own || format == ProxyFormat::info) {
        return;
    }
    if (format == ProxyFormat::jpeg || format == ProxyFormat::png) {
        job.output = format == ProxyFormat::png ? image::Output::Png : image::Output::Jpeg;
        return;
    }
    if (format == ProxyFormat::webp) {
        job.output = image::Output::Webp;
        job.quality = encoder.webp_quality;
        job.effort = encoder.webp_effort;
    } else {
        job.output = image::Output::Avif;
        job.quality = encoder.avif_quality;
        job.effort = encoder.avif_effort;
    }
}

double seconds(std::chrono::nanoseconds time) {
    return std::chrono::duration<double>(time).count();
}

void observe_stages(const image::StageTimes& times) {
    const auto& stages = service_metrics().proxy_stages;
    stages.wait.observe(seconds(times.wait));
    stages.header.observe(seconds(times.header));
    stages.decode_resize.observe(seconds(times.decode_resize));
    stages.turn.observe(seconds(times.turn));
    stages.encode.observe(seconds(times.encode));
}

// What a miss makes: a width (of the stored picture), or a transformation.
struct Shape {
    std::int64_t width = 0;
    const Transform* transform = nullptr;
};

// How a picture's work stands beside the rest: a request's waits for its client; work done
// ahead of requests leaves slots to them, waits longer, and keeps out of the stage figures.
struct Urgency {
    std::chrono::steady_clock::duration admission_wait = kProxyAdmissionWait;
    int spare_slots = 0;
    bool observed = true;
};

platform::Result<std::optional<std::string>>
scale_down(const Settings& settings, image::WorkGate& gate, std::string_view bytes,
           ProxyCodec codec, ProxyFormat format, Shape shape, std::int64_t orientation,
           const std::string& url, const std::function<bool()>& cancelled,
           const Urgency& urgency = {}) {
    image::PictureJob job;
    job.source = source_of(codec);
    set_output(job, codec, format, settings.proxy_encoder);
    if (shape.transform != nullptr) {
        const Transform& t = *shape.transform;
        if (settings.proxy_animation) {
            job.max_frames = settings.proxy_max_frames;
        }
        if (t.quality > 0 && job.output != image::Output::Png) {
            job.quality = t.quality;
        }
        const bool size_alone = t.quality == 0 && (t.format == FormatChoice::standard ||
                                                   t.format == FormatChoice::negotiate);
        shape_job(job, t, orientation, size_alone);
    } else {
        job.target = [width = shape.width](image::Size stored) -> std::optional<image::Size> {
            if (width >= stored.width) {
                return std::nullopt;
            }
            image::Size target = image::fit_size(stored, {width, 0});
            // A very wide strip would scale to no row at all.
            target.height = std::max<std::int64_t>(target.height, 1);
            return target;
        };
    }
    job.turn = orientation_turn(orientation);
    job.max_source_pixels = settings.max_source_pixels;
    job.gate = &gate;
    job.spare_slots = urgency.spare_slots;
    job.deadline = image::WorkGate::Clock::now() + urgency.admission_wait;
    job.cancelled = cancelled;
    auto made = image::make_picture(bytes, job);
    image::finish_job();
    if (made && urgency.observed) {
        observe_stages(made->times);
        if (!made->first_frame_only.empty()) {
            LOG_INFO("Animation of {} kept to its first frame: {}", outside_text(url),
                     made->first_frame_only);
        }
    }
    if (!made) {
        log_picture_failure(made.error(), outside_text(url));
        return tl::unexpected(std::move(made.error().error));
    }
    return std::move(made->bytes);
}

// A video's still as a JPEG at quality 95, its own size, for the cache.
platform::Result<std::string> encode_still(const Settings& settings, image::WorkGate& gate,
                                           std::string_view frame) {
    image::PictureJob job;
    job.source = image::Format::Any;
    job.target = [](image::Size stored) -> std::optional<image::Size> { return stored; };
    job.output = image::Output::Jpeg;
    job.quality = kStillQuality;
    job.max_source_pixels = settings.max_source_pixels;
    job.gate = &gate;
    job.deadline = image::WorkGate::Clock::now() + kProxyAdmissionWait;
    auto made = image::make_picture(frame, job);
    image::finish_job();
    if (!made) {
        return tl::unexpected(made.error().error);
    }
    return std::move(*made->bytes);
}

} // namespace

std::string proxy_picture_type(std::string_view url, std::string_view content_type) {
    std::string type;
    if (auto path = platform::http_client::decoded_path_of(url)) {
        const std::string_view whole = *path;
        const auto slash = whole.find_last_of("/\\");
        const std::string_view segment =
            slash == std::string_view::npos ? whole : whole.substr(slash + 1);
        if (const auto dot = segment.rfind('.'); dot != std::string_view::npos) {
            type = segment.substr(dot + 1);
        }
    }
    if (type.empty()) {
        const auto slash = content_type.find('/');
        if (slash != std::string_view::npos) {
            const std::string_view rest = content_type.substr(slash + 1);
            type = rest.substr(0, rest.find('/'));
        }
    }
    return type;
}

namespace {

// The code of an is_over_memory error (the per-origin refusal has 0).
constexpr int kOverMemory = 1;

platform::Error over_memory(const platform::MemoryBudget& memory, const std::string& url,
                            std::size_t bytes) {
    return platform::Error(
        fmt::format("proxy: no memory to spare now for the reply of {} ({} of {} bytes of "
                    "proxy_memory_mb held, {} more asked)",
                    platform::http_client::url_for_log(url), memory.used(), memory.limit(), bytes),
        platform::ErrorKind::busy, kOverMemory);
}

} // namespace

bool is_upstream_busy(const platform::Error& error) {
    return platform::http_client::is_busy(error);
}

bool is_over_memory(const platform::Error& error) {
    return error.is(platform::ErrorKind::busy) && error.code == kOverMemory;
}

ProxyCodec proxy_codec(std::string_view type) {
    const std::string lower = platform::ascii_lower(type);
    if (lower == "jpg" || lower == "jpeg") {
        return ProxyCodec::jpeg;
    }
    if (lower == "png") {
        return ProxyCodec::png;
    }
    if (lower == "gif") {
        return ProxyCodec::gif;
    }
    return lower == "webp" ? ProxyCodec::webp : ProxyCodec::none;
}

namespace {

// Concurrent misses of one cache entry fetch and decode once: the others wait for the result.
// A wait beyond this ends in a fetch of its own.
constexpr std::chrono::seconds kSharedFetchWait{60};

// Shared by pointer: a result is copied only for a caller that waited for it, and that copy is
// charged like a fetch.
using SharedResult = std::shared_ptr<platform::Result<Fetched>>;

// The caller's own result: taken over when the caller ran the work for itself alone, else a copy
// charged to `memory` (or the refusal when it does not fit). Whether others hold the
// result is known from the flight, under its lock: a shared pointer's use count is no
// synchronisation, and a result moved while another thread copies it would be torn.
platform::Result<Fetched> own_result(platform::MemoryBudget& memory, const SharedResult& shared,
                                     ProxyFlights::Role role, const std::string& url) {
    if (role == ProxyFlights::Role::ran) {
        return std::move(*shared);
    }
    const platform::Result<Fetched>& result = *shared;
    if (!result) {
        return tl::unexpected(result.error());
    }
    Fetched copy;
    copy.made = result->made;
    copy.charge = platform::MemoryCharge(memory);
    if (!copy.charge.resize(result->bytes.size())) {
        return tl::unexpected(over_memory(memory, url, result->bytes.size()));
    }
    copy.bytes = result->bytes;
    return copy;
}

// An upstream picture as fetched for a miss: its bytes in a kept receive buffer, charged to the
// proxy's memory.
struct Source {
    platform::http_client::PooledBytes bytes;
    platform::MemoryCharge charge;
    std::string content_type;
};

// GETs `url` as a miss does: gzip decoded, max_source_bytes, the stall limit, the upstream's own
// origin only, proxy_upstream_fetches at once per origin, the body charged as it grows. A status
// other than 200 is an error carrying the body.
platform::Result<Source> fetch_source(const Settings& settings, platform::MemoryBudget& memory,
                                      const std::string& url,
                                      const std::function<bool()>& cancelled) {
    const FetchLimits limits = fetch_limits(settings);
    // The URL was checked against proxy_domain; a redirect must not lead beyond it.
    auto options = picture_download(settings, limits.proxy_fetch);
    options.decode_gzip = true;
    // One slow upstream host leaves proxy threads for cache hits and the rest.
    options.max_per_origin = limits.per_upstream;
    options.cancelled = cancelled;
    // The body is charged as its buffer grows (a kept buffer for all it holds), pictures and
    // pass-through alike: what does not fit is refused before it is held.
    platform::MemoryCharge charge(memory);
    std::size_t refused = 0;
    options.grow_body = [&charge, &refused](std::size_t capacity) {
        if (charge.resize(capacity)) {
            return true;
        }
        refused = capacity;
        return false;
    };
    auto& client = platform::http_client::general();
    const auto asked = std::chrono::steady_clock::now();
    auto reply = client.get(url, options);
    service_metrics().proxy_stages.receive.observe(
        seconds(std::chrono::steady_clock::now() - asked));
    if (!reply) {
        if (refused > 0) {
            return tl::unexpected(over_memory(memory, url, refused - charge.bytes()));
        }
        if (!platform::http_client::is_busy(reply.error())) {
            service_metrics().upstream_errors.inc();
        }
        return tl::unexpected(reply.error());
    }
    // The source is held in a kept receive buffer until its picture is made.
    Source source{
        platform::http_client::PooledBytes(&client.receive_buffers(), std::move(reply->body)),
        std::move(charge), std::move(reply->content_type)};
    if (reply->status != 200) {
        service_metrics().upstream_errors.inc();
        return platform::fail(platform::ErrorKind::status, std::string(source.bytes.bytes()),
                              static_cast<int>(reply->status));
    }
    return source;
}

// A picture made on a miss, written to the cache file a lookup named and queued for the shared
// cache.
void keep_made(ProxyParts& parts, const CacheLookup& cached, const std::string& bytes) {
    if (auto written = parts.store().write(cached.relative, bytes); !written) {
        LOG_ERROR(fixed_texts::kTempFileSaveFail, cached.path, written.error().message);
    }
    if (SharedCache* shared = parts.shared_cache()) {
        shared->put_file_later(cached.path, bytes);
    }
}

platform::Result<Fetched> load_file(const Settings& settings, ProxyParts& parts,
                                    const std::string& url, Shape shape, ProxyFormat format,
                                    CacheUse cache, const std::function<bool()>& cancelled) {
    CacheStore& store = parts.store();
    auto looked =
        cache == CacheUse::read_write
            ? store.lookup(settings.proxy_cache_times, url, std::string(format_suffix(format)),
                           settings.max_source_bytes, platform::system_clock())
            : platform::Result<CacheLookup>(CacheLookup{});
    if (!looked) {
        return tl::unexpected(looked.error());
    }
    CacheLookup& cached = *looked;
    if (cached.data) {
        // Only pictures the proxy made are cached.
        return Fetched{std::move(*cached.data), true};
    }
    if (SharedCache* in_bucket = parts.shared_cache(); in_bucket && !cached.relative.empty()) {
        if (auto shared = in_bucket->get_file(cached.path)) {
            if (auto written = store.write(cached.relative, *shared); !written) {
                LOG_ERROR(fixed_texts::kTempFileSaveFail, cached.path, written.error().message);
            }
            return Fetched{std::move(*shared), true};
        }
    }

    auto fetched_source = fetch_source(settings, parts.memory(), url, cancelled);
    if (!fetched_source) {
        return tl::unexpected(fetched_source.error());
    }
    platform::http_client::PooledBytes& source = fetched_source->bytes;
    platform::MemoryCharge& charge = fetched_source->charge;
    const std::int64_t orientation = readOrientation(source.bytes());
    // The bytes as fetched, still charged, for a reply that passes them on.
    const auto passed_on = [&] {
        Fetched fetched{source.release()};
        fetched.charge = std::move(charge);
        return fetched;
    };
    const ProxyCodec codec = proxy_codec(proxy_picture_type(url, fetched_source->content_type));
    const bool transformed = shape.transform != nullptr;
    const bool info = transformed && shape.transform->info;
    if ((shape.width <= 0 && !transformed) || (codec == ProxyCodec::none && !info) ||
        (!transformed && (codec == ProxyCodec::gif || codec == ProxyCodec::webp))) {
        return passed_on();
    }

    auto scaled = info ? picture_info(settings, parts.gate(), source.bytes(), source_of(codec),
                                      orientation, url, cancelled)
                       : scale_down(settings, parts.gate(), source.bytes(), codec, format, shape,
                                    orientation, url, cancelled);
    if (!scaled) {
        return tl::unexpected(scaled.error());
    }
    if (!*scaled) {
        return passed_on();
    }
    if (!cached.relative.empty()) {
        const auto writing = std::chrono::steady_clock::now();
        keep_made(parts, cached, **scaled);
        service_metrics().proxy_stages.cache_write.observe(
            seconds(std::chrono::steady_clock::now() - writing));
    }
    Fetched fetched{std::move(**scaled), true};
    fetched.charge = std::move(charge);
    // Only the picture made is held from here on: the source's buffer goes back to the kept ones.
    fetched.charge.resize(fetched.bytes.capacity());
    return fetched;
}

platform::Result<Fetched> load_video_pic(const Settings& settings, ProxyParts& parts,
                                         const std::string& url, CacheUse cache) {
    CacheStore& store = parts.store();
    auto looked = cache == CacheUse::read_write
                      ? store.lookup(settings.proxy_cache_times, url, ".jpg",
                                     settings.max_source_bytes, platform::system_clock())
                      : platform::Result<CacheLookup>(CacheLookup{});
    if (!looked) {
        return tl::unexpected(looked.error());
    }
    CacheLookup& cached = *looked;
    if (cached.data) {
        return Fetched{std::move(*cached.data)};
    }
    auto frame = LoadVideoFrame(url, kVideoFrame, video_frame_limits(settings, parts.gate()));
    if (!frame) {
        service_metrics().upstream_errors.inc();
        LOG_ERROR(fixed_texts::kVideoStillFetchFailed, frame.error().message);
        return tl::unexpected(frame.error());
    }
    if (!cached.relative.empty()) {
        auto still = encode_still(settings, parts.gate(), *frame);
        if (!still) {
            LOG_ERROR(fixed_texts::kVideoStillMakeFailed, still.error().message);
            return tl::unexpected(still.error());
        }
        if (auto written = store.write(cached.relative, *still); !written) {
            LOG_ERROR(fixed_texts::kVideoStillSaveFailed, written.error().message);
            return tl::unexpected(written.error());
        }
    }
    return Fetched{std::move(*frame)};
}

} // namespace

platform::Result<Fetched> LoadFileAs(const Settings& settings, ProxyParts& parts,
                                     const std::string& url, std::int64_t width, ProxyFormat format,
                                     CacheUse cache, const std::function<bool()>& client_gone,
                                     const Transform* transform) {
    const Shape shape{width, transform};
    if (cache == CacheUse::bypass) {
        return load_file(settings, parts, url, shape, format, cache, client_gone);
    }
    const std::string key =
        cache_key(url) + " w" + std::to_string(width) + std::string(format_suffix(format));
    // Work others wait for goes on when its first asker goes: they and the cache want it.
    const std::function<bool()> cancelled = [&] {
        return client_gone && client_gone() && !parts.flights().has_waiters(key);
    };
    auto role = ProxyFlights::Role::ran;
    const SharedResult result = parts.flights().run(
        key, kSharedFetchWait,
        [&] {
            return std::make_shared<platform::Result<Fetched>>(
                load_file(settings, parts, url, shape, format, cache, cancelled));
        },
        &role);
    return own_result(parts.memory(), result, role, url);
}

platform::Result<AheadDone> make_ahead(const Settings& settings, ProxyParts& parts,
                                       const std::string& url, const AheadWork& work) {
    CacheStore& store = parts.store();
    AheadDone done;
    // A type the URL names and the proxy passes through is not fetched at all.
    const std::string named_type = proxy_picture_type(url, "");
    if (!named_type.empty() && proxy_codec(named_type) == ProxyCodec::none) {
        return done;
    }
    struct Wanted {
        std::string url;
        std::int64_t width;
        ProxyFormat format;
        CacheLookup target;
    };
    const std::int64_t days = settings.proxy_cache_times;
    if (days <= 0) {
        return done; // nothing is kept: nothing to make ahead
    }
    std::vector<Wanted> wanted;
    for (const std::int64_t width : work.widths) {
        const std::string variant = canonical_variant_url(url, work.field, width);
        for (const ProxyFormat format : work.formats) {
            const std::string suffix(format_suffix(format));
            // Looked at by its state alone: made ahead is no hit, and nothing is read.
            if (store.fresh_state(days, variant, suffix)) {
                ++done.cached;
                continue;
            }
            CacheLookup target;
            target.relative = cache_file_relative(variant, suffix);
            target.path = store.path_of(target.relative);
            wanted.push_back({variant, width, format, std::move(target)});
        }
    }
    if (wanted.empty()) {
        return done;
    }
    auto source = fetch_source(settings, parts.memory(), url, work.cancelled);
    if (!source) {
        return tl::unexpected(source.error());
    }
    const ProxyCodec codec = proxy_codec(proxy_picture_type(url, source->content_type));
    if (codec == ProxyCodec::none) {
        return done;
    }
    const std::string& bytes = source->bytes.bytes();
    const std::int64_t orientation = readOrientation(bytes);
    const Urgency urgency{
        .admission_wait = work.admission_wait, .spare_slots = work.spare_slots, .observed = false};
    for (const Wanted& variant : wanted) {
        auto scaled =
            scale_down(settings, parts.gate(), bytes, codec, variant.format, Shape{variant.width},
                       orientation, variant.url, work.cancelled, urgency);
        if (!scaled) {
            return tl::unexpected(scaled.error());
        }
        if (*scaled) {
            keep_made(parts, variant.target, **scaled);
            ++done.made;
        }
    }
    return done;
}

platform::Result<Fetched> LoadVideoPic(const Settings& settings, ProxyParts& parts,
                                       const std::string& url, CacheUse cache) {
    if (cache == CacheUse::bypass) {
        return load_video_pic(settings, parts, url, cache);
    }
    auto role = ProxyFlights::Role::ran;
    const SharedResult result = parts.flights().run(
        cache_key(url) + " still", kSharedFetchWait,
        [&] {
            return std::make_shared<platform::Result<Fetched>>(
                load_video_pic(settings, parts, url, cache));
        },
        &role);
    return own_result(parts.memory(), result, role, url);
}

} // namespace service
