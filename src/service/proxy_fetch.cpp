/*
 * Fetches an upstream picture, or a frame of an upstream video, and gives back bytes with a
 * content type, going through the disk cache when the caller allows it. Cached requests first join
 * a flight, so concurrent misses of one entry share a single fetch; the flight's work looks in the
 * cache, goes upstream, and writes what it produced. Pictures are re-encoded only when their codec
 * is handled and they must shrink; otherwise the upstream bytes pass through and nothing is
 * cached. A video's frame is returned as it came, while a JPEG made from it goes to the cache.
 */
#include "service/proxy_fetch.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/core/text.h"
#include "platform/http_client/http_client.h"
#include "platform/http_client/url_text.h"
#include "platform/image/decode.h"
#include "platform/image/encode.h"
#include "platform/image/resample.h"
#include "platform/log/logger.h"
#include "service/image_work.h"
#include "service/orientation.h"
#include "service/proxy_cache.h"
#include "service/service_metrics.h"
#include "service/single_flight.h"
#include "service/video_frame.h"

namespace service {

namespace {

namespace image = platform::image;
using platform::log::outside_text;

// The frame of a video that becomes its still.
constexpr std::int64_t kVideoFrame = 10;
constexpr int kJpegQuality = 75;
constexpr int kStillQuality = 95;

// Anything but png is encoded as JPEG here, so a caller must sort out ProxyCodec::none first, as
// load_file does. `jpeg_quality` has no effect on PNG output.
platform::Result<std::string> encode_as(const image::Picture& picture, ProxyCodec codec,
                                        int jpeg_quality) {
    auto prepared = codec == ProxyCodec::png ? image::prepare_for_png(picture)
                                             : image::prepare_for_jpeg(picture);
    if (!prepared) {
        return tl::unexpected(prepared.error());
    }
    auto encoded = codec == ProxyCodec::png ? image::encode_png(*prepared)
                                            : image::encode_jpeg(*prepared, jpeg_quality);
    // An empty result must not get through as a success: written to the cache it would count as a
    // hit, since a lookup treats present but empty data as one.
    if (encoded && encoded->empty()) {
        return platform::fail("the encoder wrote nothing");
    }
    return encoded;
}

// The picture scaled to `width`, turned and encoded again; nothing when it is not wider than
// `width` (the caller passes the upstream bytes on). The bytes are decoded either way, so a
// damaged picture is an error whatever the width. Logs its failures.
platform::Result<std::optional<std::string>> scale_down(std::string_view bytes, ProxyCodec codec,
                                                        std::int64_t width,
                                                        std::int64_t orientation,
                                                        const std::string& url) {
    const auto stored = image::read_size(bytes);
    image::DecodeOptions options;
    options.max_source_pixels = image_limits().max_source_pixels;
    image::Size target{};
    // When the size can't be read up front, this stays true and no decode target is set; the width
    // is then judged after decoding.
    const bool narrower = !stored || width < stored->width;
    if (stored && narrower) {
        // Width applies to the stored orientation, before the turn: 4000x3000 asked at 800 becomes
        // 800x600, and an orientation of 5 to 8 then makes it 600x800 upright.
        target = image::fit_size(*stored, {width, 0});
        // A very wide strip would scale to no row at all.
        target.height = std::max<std::int64_t>(target.height, 1);
        options.target = target;
    } else if (stored) {
        // Only checked, never used: the smallest decode still reads every block.
        options.target = {1, 1};
    }

    // Held until the function returns, so decoding, resizing, turning and encoding all happen
    // under the one slot.
    ImageWorkSlot slot;
    auto decoded = codec == ProxyCodec::png ? image::decode_png(bytes, options)
                                            : image::decode_jpeg(bytes, options);
    if (!decoded) {
        LOG_ERROR("Decode file error[{}]:{}", outside_text(url), decoded.error().message);
        return tl::unexpected(decoded.error());
    }
    // Second chance for a picture whose size was unknown before: the decoded width decides, by the
    // same rule that an equal or larger `width` means no scaling.
    if (!stored) {
        if (width >= decoded->width()) {
            return std::nullopt;
        }
        target = image::fit_size(decoded->size(), {width, 0});
        target.height = std::max<std::int64_t>(target.height, 1);
    } else if (!narrower) {
        return std::nullopt;
    }
    auto resized = image::resize(*decoded, target);
    // A failed resize is carried on as `turned`, so the one check below covers both steps.
    auto turned = resized ? applyOrientation(*resized, orientation) : resized;
    if (!turned) {
        LOG_ERROR("Resize file error[{}]:{}", outside_text(url), turned.error().message);
        return tl::unexpected(turned.error());
    }
    auto encoded = encode_as(*turned, codec, kJpegQuality);
    if (!encoded) {
        LOG_ERROR("Encode file error[{}]:{}", outside_text(url), encoded.error().message);
        return tl::unexpected(encoded.error());
    }
    return std::optional<std::string>(std::move(*encoded));
}

} // namespace

// The extension in the URL wins over the content type: "photo.webp" sent as image/png gives
// "webp". Without an extension, or with a name ending in a dot, "image/png" gives "png". Case is
// kept; proxy_codec lowers it.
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
            // Parameters are not cut off: "image/jpeg; charset=x" gives "jpeg; charset=x", which
            // proxy_codec maps to none, so the picture passes through unscaled.
            type = rest.substr(0, rest.find('/'));
        }
    }
    return type;
}

ProxyCodec proxy_codec(std::string_view type) {
    const std::string lower = platform::ascii_lower(type);
    if (lower == "jpg" || lower == "jpeg") {
        return ProxyCodec::jpeg;
    }
    return lower == "png" ? ProxyCodec::png : ProxyCodec::none;
}

namespace {

// Concurrent misses of one cache entry fetch and decode once: the others wait for the result.
// A wait beyond this ends in a fetch of its own.
constexpr std::chrono::seconds kSharedFetchWait{60};

// Created on first use and never destroyed, so a thread still running at process exit can't reach
// a dead object. Pictures and video stills share it, hence their distinct key endings.
SingleFlight<platform::Result<Fetched>>& proxy_flights() {
    static auto* const flights = new SingleFlight<platform::Result<Fetched>>();
    return *flights;
}

platform::Result<Fetched> load_file(const std::string& url, std::int64_t width, CacheUse cache) {
    CacheLookup cached = cache == CacheUse::read_write ? getCacheFile(url, "") : CacheLookup{};
    if (cached.data) {
        return Fetched{std::move(*cached.data), {}};
    }
    if (cached.error) {
        return tl::unexpected(*cached.error);
    }

    platform::http_client::GetOptions options;
    options.decode_gzip = true;
    options.limits.max_body_bytes = image_limits().max_source_bytes;
    auto reply = platform::http_client::general().get(url, options);
    if (!reply) {
        service_metrics().upstream_errors.inc();
        return tl::unexpected(reply.error());
    }
    // Only 200 counts as a picture. For other statuses the upstream body becomes the error's
    // message and the status its code, so the caller can still see both.
    if (reply->status != 200) {
        service_metrics().upstream_errors.inc();
        return platform::fail(std::move(reply->body), static_cast<int>(reply->status));
    }
    Fetched fetched{std::move(reply->body), std::move(reply->content_type)};
    const std::int64_t orientation = readOrientation(fetched.bytes);
    const ProxyCodec codec = proxy_codec(proxy_picture_type(url, fetched.content_type));
    // No width asked or no codec for the type: the bytes go back undecoded, so damage in them is
    // not noticed here.
    if (width <= 0 || codec == ProxyCodec::none) {
        return fetched;
    }

    auto scaled = scale_down(fetched.bytes, codec, width, orientation, url);
    if (!scaled) {
        return tl::unexpected(scaled.error());
    }
    if (!*scaled) {
        return fetched;
    }
    // The path is empty when caching is off or bypassed. A failed write is only logged, because
    // the scaled picture is already in memory and can still be served.
    if (!cached.path.empty()) {
        if (auto written = write_cache_file(cached.path, **scaled); !written) {
            LOG_ERROR("Temp file save fail[{}]:{}", cached.path, written.error().message);
        }
    }
    fetched.bytes = std::move(**scaled);
    return fetched;
}

platform::Result<Fetched> load_video_pic(const std::string& url, CacheUse cache) {
    CacheLookup cached = cache == CacheUse::read_write ? getCacheFile(url, ".jpg") : CacheLookup{};
    if (cached.data) {
        return Fetched{std::move(*cached.data), {}};
    }
    if (cached.error) {
        return tl::unexpected(*cached.error);
    }
    auto frame = LoadVideoFrame(url, kVideoFrame);
    if (!frame) {
        service_metrics().upstream_errors.inc();
        LOG_ERROR("获取视频缩略图失败：{}", frame.error().message);
        return tl::unexpected(frame.error());
    }
    // Without a cache path the frame is returned without being decoded at all; the still is made
    // only for the cache.
    if (!cached.path.empty()) {
        platform::Result<std::string> still;
        {
            // The inner block ends the slot before the file is written, so disk work doesn't hold
            // it.
            ImageWorkSlot slot;
            image::DecodeOptions options;
            options.max_source_pixels = image_limits().max_source_pixels;
            auto decoded = image::decode_any(*frame, options);
            if (!decoded) {
                LOG_ERROR("处理视频缩略图失败：{}", decoded.error().message);
                return tl::unexpected(decoded.error());
            }
            still = encode_as(*decoded, ProxyCodec::jpeg, kStillQuality);
        }
        if (still) {
            if (auto written = write_cache_file(cached.path, *still); !written) {
                // A write failure is folded into `still`, so encoding and saving share one log
                // line. Unlike in load_file, it fails the whole request.
                still = tl::unexpected(written.error());
            }
        }
        if (!still) {
            LOG_ERROR("保存视频缩略图失败：{}", still.error().message);
            return tl::unexpected(still.error());
        }
    }
    // The first answer is the frame itself, labelled PNG; a later cache hit returns the stored
    // JPEG with an empty content type.
    return Fetched{std::move(*frame), "image/png"};
}

} // namespace

platform::Result<Fetched> LoadFile(const std::string& url, std::int64_t width, CacheUse cache) {
    if (cache == CacheUse::bypass) {
        return load_file(url, width, cache);
    }
    // The width is part of the key because the result depends on it: requests for 300 and 600
    // ("... w300", "... w600") don't wait for each other.
    return proxy_flights().run(cache_key(url) + " w" + std::to_string(width), kSharedFetchWait,
                               [&] { return load_file(url, width, cache); });
}

platform::Result<Fetched> LoadVideoPic(const std::string& url, CacheUse cache) {
    if (cache == CacheUse::bypass) {
        return load_video_pic(url, cache);
    }
    return proxy_flights().run(cache_key(url) + " still", kSharedFetchWait,
                               [&] { return load_video_pic(url, cache); });
}

} // namespace service
