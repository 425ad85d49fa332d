#pragma once

// The proxy's keys that are read together: the widths and formats of its variants, the encoders'
// settings and proxy_purge, which depends on the widths. The settings snapshot holds them.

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
    // proxy_formats.
    bool webp = false;
    bool avif = false;

    bool any_format() const { return webp || avif; }
};

// The encoders' settings, read on a miss only.
struct ProxyEncoderSettings {
    int webp_quality = 80;
    int webp_effort = 4;
    int avif_quality = 50;
    int avif_effort = 4;
};

// A configuration lookup: a key in, its text out, empty when absent.
using ConfigLookup = std::function<std::string(std::string_view key)>;

// proxy_widths: empty, or widths from 1 to 65500 separated by commas (blanks around them are
// ignored; order and repeats do not matter). proxy_formats: empty, or "webp" and "avif"
// (any case) separated by commas. A malformed value is an error naming the key and the part,
// one line for each bad key.
platform::Result<ProxyVariantSettings> parse_proxy_variants(const ConfigLookup& get);

// proxy_webp_quality and proxy_avif_quality from 1 to 100, proxy_avif_effort from 0 to 9, each
// its default when empty; anything else is an error naming the key, one line for each bad key.
platform::Result<ProxyEncoderSettings> parse_proxy_encoder(const ConfigLookup& get);

// `proxy_purge`: "on" or "off" (any case), off when empty. On needs `widths` (proxy_widths),
// without which a picture's variants cannot be named.
platform::Result<bool> parse_proxy_purge(std::string_view value,
                                         const ProxyVariantSettings& variants);

} // namespace service
