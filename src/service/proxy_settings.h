#pragma once

// The proxy's keys whose values the settings snapshot holds parsed: the widths and formats of
// its variants, the encoders' settings and proxy_purge, which depends on the widths.

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace service {

struct ProxyVariantSettings {
    // proxy_widths: ascending, each once; empty: any width.
    std::vector<std::int64_t> widths;
    // proxy_formats.
    bool webp = false;
    bool avif = false;

    bool any_format() const { return webp || avif; }
};

// The encoders' settings, read on a miss only; the keys' defaults are in the settings table.
struct ProxyEncoderSettings {
    int webp_quality{};
    int webp_effort = 4; // no key
    int avif_quality{};
    int avif_effort{};
};

// proxy_widths: empty, or widths from 1 to 65500 separated by commas (blanks around them are
// ignored; order and repeats do not matter), given ascending, each once. A malformed value is
// an error naming the key and the part.
platform::Result<std::vector<std::int64_t>> parse_proxy_widths(std::string_view text);

// proxy_formats: empty, or "webp" and "avif" (any case) separated by commas.
struct ProxyFormats {
    bool webp = false;
    bool avif = false;
};
platform::Result<ProxyFormats> parse_proxy_formats(std::string_view text);

// `proxy_purge`: "on" or "off" (any case), off when empty. On needs `widths` (proxy_widths),
// without which a picture's variants cannot be named.
platform::Result<bool> parse_proxy_purge(std::string_view value,
                                         const ProxyVariantSettings& variants);

} // namespace service
