#pragma once

// The variants of one proxied picture: the widths it is made in (proxy_widths) and the names of
// their cache files.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace service {

struct ProxyVariantSettings {
    // proxy_widths: ascending, each once; empty: any width.
    std::vector<std::int64_t> widths;
};

// A configuration lookup: a key in, its text out, empty when absent.
using ConfigLookup = std::function<std::string(std::string_view key)>;

// proxy_widths: empty, or widths from 1 to 65500 separated by commas (blanks around them are
// ignored; order and repeats do not matter). A malformed value is an error naming the key and
// the part.
platform::Result<ProxyVariantSettings> parse_proxy_variants(const ConfigLookup& get);

// The settings from the configuration, checked at start.
platform::Status check_proxy_variant_settings();

// The settings of a request: the configured ones, or none at all when malformed (start-up
// refused those).
ProxyVariantSettings proxy_variants();

// The width a picture is made in: `width` raised to the next allowed width, the largest one
// above them all. A width of 0 or less (no resize asked) and any width without a list stay.
std::int64_t allowed_width(const std::vector<std::int64_t>& widths, std::int64_t width);

// The upstream URL of a width variant, which names its cache file: `url` with the value of the
// first `field` of its query (the action) set to "w_<width>". With an allowed list, "w_150",
// "150" and "w_200" (all 200) are one variant. `url` is returned as it is when its query has no
// such field.
std::string width_variant_url(std::string_view url, std::string_view field, std::int64_t width);

// The cache files of every variant of the picture at `url` (an upstream URL without the action
// field): each allowed width, the video still, and the URL without an action. As paths under the
// cache root: "<key 1-2>/<key 3-4>/<key
// ><suffix>". Without proxy_widths the widths cannot be named and only the still and the URL
// without an action are listed.
std::vector<std::string> proxy_variant_files(std::string_view url, std::string_view field,
                                             const ProxyVariantSettings& settings);

} // namespace service
