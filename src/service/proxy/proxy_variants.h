#pragma once

// The variants of one proxied picture: the widths it is made in (proxy_widths), the formats it
// is encoded in by the request's Accept (proxy_formats), and the names of their cache files.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/http_server/message.h"
#include "service/proxy_settings.h"

namespace service {

// The format of a resized picture: its own (JPEG stays JPEG, PNG stays PNG), or one that the
// request's Accept asked for.
// jpeg and png: named by a transformation's f_ parameter.
// info: the JSON of a picture's facts (proxy_transform.h's "info"), not a picture.
enum class ProxyFormat { own, webp, avif, jpeg, png, info };

// An error when a format `settings` enable cannot be encoded by the image library:
// checked at start, once the library is up.
platform::Status check_proxy_variant_settings(const ProxyVariantSettings& settings);

// The width a picture is made in: `width` raised to the next allowed width, the largest one
// above them all. A width of 0 or less (no resize asked) and any width without a list stay.
std::int64_t allowed_width(const std::vector<std::int64_t>& widths, std::int64_t width);

// The format a request's Accept chooses among the enabled ones: AVIF before WebP, each only
// when the Accept names it (see platform::http::accept_names), else the picture's own.
ProxyFormat negotiated_format(const ProxyVariantSettings& settings,
                              const platform::http::Headers& headers);

// The cache file of a format is the picture's cache file name with this behind it: nothing for
// the picture's own format (the layout without proxy_formats), ".webp" and ".avif".
std::string_view format_suffix(ProxyFormat format);

// "image/webp", "image/avif"; empty for the picture's own format (whatever it turns out to be).
std::string_view format_content_type(ProxyFormat format);

// The upstream URL of a width variant, which names its cache file: `url` with the value of the
// first `field` of its query (the action) set to "w_<width>". With an allowed list, "w_150",
// "150" and "w_200" (all 200) are one variant. `url` is returned as it is when its query has no
// such field.
std::string width_variant_url(std::string_view url, std::string_view field, std::int64_t width);

// With proxy_widths set, the URL that names a variant and is fetched for it: `url` without its
// query, then "?<field>=w_<width>" for a width above 0 (none for 0: the picture as it is), or
// "?<field>=videopic" for a still. Every request for one variant, whatever else its query holds,
// is one cache file and one fetch (proxy_variant_files lists the same names).
std::string canonical_variant_url(std::string_view url, std::string_view field, std::int64_t width);
std::string canonical_still_url(std::string_view url, std::string_view field);

// The URL of a transformation's variant: `url` with its action field's value set to `action`
// (the canonical one), or, with `query_is_action` (proxy_widths set), its path and that field
// alone.
std::string action_variant_url(std::string_view url, std::string_view field,
                               std::string_view action, bool query_is_action);

// The cache files of every variant of the picture at `url` (an upstream URL without the action
// field): each allowed width in each format (the own and every enabled one), the video still,
// and the URL without an action. As paths under the cache root: "<key 1-2>/<key 3-4>/<key
// ><suffix>". Without proxy_widths the widths cannot be named and only the still and the URL
// without an action are listed.
std::vector<std::string> proxy_variant_files(std::string_view url, std::string_view field,
                                             const ProxyVariantSettings& settings);

} // namespace service
