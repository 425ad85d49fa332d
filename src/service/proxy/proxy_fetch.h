#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "service/proxy/proxy_parts.h"
#include "service/proxy/proxy_transform.h"
#include "service/proxy/proxy_variants.h"

namespace service {

struct Settings;

// How a picture type of the proxy is decoded and encoded again. GIF and WebP only with a
// transformation (proxy_transforms); without one they are passed through.
enum class ProxyCodec { none, jpeg, png, gif, webp };

// Whether a proxy result is looked up in and written to the cache. The cache key is the upstream
// URL alone: a result asked for by anything else (a form body's action) bypasses the cache, so
// it can neither be answered with another request's entry nor take that entry's place.
enum class CacheUse { read_write, bypass };

// The picture type of an upstream reply: the extension of the last segment of the URL's
// decoded path (after its last "/" or "\"), without the dot; when that is empty, the second
// "/"-separated piece of `content_type`. Not lower-cased.
std::string proxy_picture_type(std::string_view url, std::string_view content_type);

// "jpg" and "jpeg" (in any case) are JPEG, "png" is PNG, "gif" GIF and "webp" WebP; everything
// else is passed through.
ProxyCodec proxy_codec(std::string_view type);

// The proxy's reply for a picture: from the cache of `parts` (empty suffix) when fresh, else
// fetched from `url` through the general client (gzip decoded, max_source_bytes, the stall limit).
// A JPEG or PNG wider than `width` (> 0) is scaled to that width (height by the same scale, + 0.7
// and cut), turned upright by its EXIF orientation, encoded again in `format` (ProxyFormat::own:
// its own, JPEG quality 75 or PNG; others with proxy_encoder()'s settings) and written to the cache
// under the picture's name with format_suffix(format) behind it; everything else is passed through
// as fetched and never cached. Errors: the lookup's, the client's, the upstream body for a status
// other than 200, the decoder's (logged "Decode file error[<url>]:..."). Concurrent calls for one
// URL and width (through the cache) fetch and decode once: the later ones wait for the first one's
// result (bounded) and get a copy of it. Every fetched body, and every copy handed to a caller that
// waited for it, is charged to the proxy's memory as it grows (Fetched::charge); one that does not
// fit ends in an is_over_memory error instead. `client_gone` tells when whoever asked has gone: the
// fetch and the picture work then stop at their next step, unless other requests wait for the same
// result. With `transform` (proxy_transforms), the picture is made as it asks (transform_job.h)
// instead of scaled to `width`; the URL names the transformation in its action (canonical). GIF and
// WebP are made too (their own format by default); with proxy_animation an animated one keeps its
// frames when the output is GIF or WebP, up to proxy_max_frames and max_source_pixels over all
// frames (beyond: its first frame, with a log line). An "info" transformation makes the JSON of
// the picture's facts (picture_info.h) instead of a picture.
platform::Result<Fetched> LoadFileAs(const Settings& settings, ProxyParts& parts,
                                     const std::string& url, std::int64_t width, ProxyFormat format,
                                     CacheUse cache = CacheUse::read_write,
                                     const std::function<bool()>& client_gone = {},
                                     const Transform* transform = nullptr);

// Whether a LoadFileAs error is the refusal of a fetch because proxy_upstream_fetches fetches
// from the same upstream origin are under way already, or because the reply would take more of
// the proxy's memory than is left now (is_over_memory): the caller should answer 503.
bool is_upstream_busy(const platform::Error& error);
bool is_over_memory(const platform::Error& error);

// Work done ahead of requests (proxy_prerender): which variants of a picture to make, and how it
// stands beside requests.
struct AheadWork {
    // proxy_action_field_name, and the allowed widths; each is made in every format listed.
    std::string field;
    std::vector<std::int64_t> widths;
    std::vector<ProxyFormat> formats;
    // Slots of picture work left to requests, and how long each picture may wait for one.
    int spare_slots = 1;
    std::chrono::seconds admission_wait{300};
    std::function<bool()> cancelled;
};

struct AheadDone {
    std::size_t made = 0;   // written to the cache
    std::size_t cached = 0; // fresh in the cache already
};

// Makes the variants of `work` of the picture at `url` (an upstream URL without the action
// field) into the cache files that a request for each reads (canonical_variant_url with its
// format_suffix), and into the shared cache, as a miss makes them: one fetch of the source for
// them all, none when every variant is fresh already. A variant that a miss would not cache (not
// a JPEG or PNG, or not wider than its width) is left out. Nothing when caching is off. Errors:
// the lookup's, the fetch's, the first picture's that failed (logged as a miss logs it).
platform::Result<AheadDone> make_ahead(const Settings& settings, ProxyParts& parts,
                                       const std::string& url, const AheadWork& work);

// The proxy's reply for "videopic": frame 10 of the video at `url` as JPEG, from the cache
// (suffix ".jpg") when fresh; a fresh capture is answered as captured and cached as the image
// layer's JPEG at quality 95. Each failure is logged with its own line.
// Concurrent calls for one URL capture once, like LoadFileAs's.
platform::Result<Fetched> LoadVideoPic(const Settings& settings, ProxyParts& parts,
                                       const std::string& url,
                                       CacheUse cache = CacheUse::read_write);

} // namespace service
