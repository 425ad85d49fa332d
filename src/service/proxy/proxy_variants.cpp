/*
 * Turns a request for a picture into the name of one cached variant: a width rounded to an allowed
 * one, a format picked from the Accept header, and an upstream URL whose action field spells the
 * variant. That URL and the format's suffix together name the cache file. proxy_variant_files
 * builds the same spellings from the settings instead of from a request, so a change to how a
 * width or the still is written has to be made in both places. No function here keeps state
 * between calls.
 */
#include "service/proxy/proxy_variants.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "platform/core/text.h"
#include "platform/http_server/accept.h"
#include "platform/http_server/url_codec.h"
#include "platform/image/encode_web.h"
#include "service/cache/cache_store.h"
#include "service/settings.h"

namespace service {

platform::Status check_proxy_variant_settings(const ProxyVariantSettings& settings) {
    const ProxyVariantSettings* variants = &settings;
    if (variants->webp && !platform::image::can_encode_webp()) {
        return platform::fail("proxy_formats: this build's image library cannot encode webp");
    }
    if (variants->avif && !platform::image::can_encode_avif()) {
        return platform::fail("proxy_formats: this build's image library cannot encode avif");
    }
    return {};
}

// Needs `widths` in ascending order, because lower_bound searches by halves. With 200 and 400
// allowed, 150 gives 200, 200 stays 200, and 500 runs past the end and gives 400.
std::int64_t allowed_width(const std::vector<std::int64_t>& widths, std::int64_t width) {
    if (widths.empty() || width <= 0) {
        return width;
    }
    const auto next = std::lower_bound(widths.begin(), widths.end(), width);
    return next == widths.end() ? widths.back() : *next;
}

ProxyFormat negotiated_format(const ProxyVariantSettings& settings,
                              const platform::http::Headers& headers) {
    if (settings.avif && platform::http::accept_names(headers, "image/avif")) {
        return ProxyFormat::avif;
    }
    if (settings.webp && platform::http::accept_names(headers, "image/webp")) {
        return ProxyFormat::webp;
    }
    return ProxyFormat::own;
}

// Formats negotiated for one URL share that URL, so the suffix is what keeps their files apart.
std::string_view format_suffix(ProxyFormat format) {
    switch (format) {
    case ProxyFormat::webp:
        return ".webp";
    case ProxyFormat::avif:
        return ".avif";
    case ProxyFormat::info:
        return ".json";
    case ProxyFormat::own:
    case ProxyFormat::jpeg: // named in the URL's own action: nothing more to tell them apart
    case ProxyFormat::png:
        break;
    }
    return "";
}

std::string_view format_content_type(ProxyFormat format) {
    switch (format) {
    case ProxyFormat::webp:
        return "image/webp";
    case ProxyFormat::avif:
        return "image/avif";
    case ProxyFormat::jpeg:
        return "image/jpeg";
    case ProxyFormat::png:
        return "image/png";
    case ProxyFormat::info:
        return "application/json";
    case ProxyFormat::own:
        break;
    }
    return "";
}

// Passes false so that the rest of the query survives: for the field "action" and width 200,
// "/p?a=1&action=50&b=2" becomes "/p?a=1&action=w_200&b=2".
std::string width_variant_url(std::string_view url, std::string_view field, std::int64_t width) {
    return action_variant_url(url, field, "w_" + std::to_string(width), false);
}

std::string canonical_variant_url(std::string_view url, std::string_view field,
                                  std::int64_t width) {
    std::string canonical(url.substr(0, url.find('?')));
    if (width > 0) {
        canonical += "?" + std::string(field) + "=w_" + std::to_string(width);
    }
    return canonical;
}

std::string action_variant_url(std::string_view url, std::string_view field,
                               std::string_view action, bool query_is_action) {
    if (query_is_action) {
        return std::string(url.substr(0, url.find('?'))) + "?" + std::string(field) + "=" +
               std::string(action);
    }
    const auto question = url.find('?');
    if (question == std::string_view::npos) {
        return std::string(url);
    }
    std::size_t start = question + 1;
    // The bound includes url.size() because a URL ending in '?' or '&' leaves an empty last pair;
    // substr accepts that position.
    while (start <= url.size()) {
        const auto amp = url.find('&', start);
        const std::size_t end = amp == std::string_view::npos ? url.size() : amp;
        const std::string_view pair = url.substr(start, end - start);
        const std::string_view name = pair.substr(0, pair.find('='));
        // Names are compared decoded, so a percent-encoded spelling of the field still matches,
        // while the name is written back as it came. Only the first match is replaced. A bare
        // field gains its '=': "/p?action" becomes "/p?action=w_200".
        if (platform::http::decode_query_component(name).value_or("") == field && !name.empty()) {
            return std::string(url.substr(0, start)) + std::string(name) + "=" +
                   std::string(action) + std::string(url.substr(end));
        }
        if (amp == std::string_view::npos) {
            break;
        }
        start = amp + 1;
    }
    return std::string(url);
}

std::string canonical_still_url(std::string_view url, std::string_view field) {
    return std::string(url.substr(0, url.find('?'))) + "?" + std::string(field) + "=videopic";
}

std::vector<std::string> proxy_variant_files(std::string_view url, std::string_view field,
                                             const ProxyVariantSettings& settings) {
    const std::string joint = url.find('?') == std::string_view::npos ? "?" : "&";
    std::vector<std::string> files;
    auto add = [&files](const std::string& variant_url, std::string_view suffix) {
        files.push_back(cache_file_relative(variant_url, suffix));
    };
    std::vector<ProxyFormat> formats{ProxyFormat::own};
    if (settings.webp) {
        formats.push_back(ProxyFormat::webp);
    }
    if (settings.avif) {
        formats.push_back(ProxyFormat::avif);
    }
    // Two widths with WebP and AVIF enabled give 2 x 3 names; the still and the URL without an
    // action make 8. For a `url` without a query, `variant` equals what canonical_variant_url
    // returns for the same positive width.
    for (std::int64_t width : settings.widths) {
        const std::string variant =
            std::string(url) + joint + std::string(field) + "=w_" + std::to_string(width);
        for (ProxyFormat format : formats) {
            add(variant, format_suffix(format));
        }
    }
    add(std::string(url) + joint + std::string(field) + "=videopic", ".jpg");
    add(std::string(url), "");
    return files;
}

} // namespace service
