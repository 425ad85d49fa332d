/*
 * Decides which widths a proxied picture may be made in and which cache files its variants have.
 * The width list is parsed from a configuration lookup, a requested width is raised to an entry of
 * that list, and the result is written into the upstream URL. Cache paths are derived from the
 * text of such URLs, so the code that rewrites a URL and the code that lists the files must spell
 * the action field alike. Nothing is cached here: the settings are parsed again on each call.
 */
#include "service/proxy_variants.h"

#include <algorithm>

#include "platform/config/config.h"
#include "platform/core/text.h"
#include "platform/http_server/url_codec.h"
#include "service/proxy_cache.h"

namespace service {

namespace {

// The JPEG codec's largest side.
constexpr std::int64_t kWidestAllowed = 65500;
// More widths than this are no bound on the variants of a picture.
constexpr std::size_t kMostWidths = 64;

// `text` split at commas, each piece without blanks around it.
std::vector<std::string_view> comma_list(std::string_view text) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto comma = text.find(',');
        pieces.push_back(platform::trim_blanks(text.substr(0, comma)));
        if (comma == std::string_view::npos) {
            return pieces;
        }
        text.remove_prefix(comma + 1);
    }
}

// Gives the process configuration the form of a ConfigLookup, so that the parser can also run on
// another source of keys.
std::string config_get(std::string_view key) {
    return platform::config::Get(key);
}

} // namespace

platform::Result<ProxyVariantSettings> parse_proxy_variants(const ConfigLookup& get) {
    ProxyVariantSettings settings;
    // The lookup returns a temporary string, so the trimmed text is copied; the pieces below are
    // views into that copy.
    if (const std::string text{platform::trim_blanks(get("proxy_widths"))}; !text.empty()) {
        for (std::string_view piece : comma_list(text)) {
            const auto width = platform::parse_decimal(piece);
            if (!width || *width < 1 || *width > kWidestAllowed) {
                return platform::fail("proxy_widths = " + text + ": \"" + std::string(piece) +
                                      "\" is not a width from 1 to " +
                                      std::to_string(kWidestAllowed) +
                                      " (write widths separated by commas, e.g. 100,200,400)");
            }
            settings.widths.push_back(*width);
        }
        // allowed_width searches this list by halving and takes its last entry as the largest, so
        // the ascending order has to hold.
        std::sort(settings.widths.begin(), settings.widths.end());
        settings.widths.erase(std::unique(settings.widths.begin(), settings.widths.end()),
                              settings.widths.end());
        if (settings.widths.size() > kMostWidths) {
            return platform::fail("proxy_widths = " + text + ": more than " +
                                  std::to_string(kMostWidths) + " widths");
        }
    }
    return settings;
}

platform::Status check_proxy_variant_settings() {
    auto variants = parse_proxy_variants(config_get);
    if (!variants) {
        // Only the error is passed on; the parsed settings are dropped.
        return tl::unexpected(variants.error());
    }
    return {};
}

ProxyVariantSettings proxy_variants() {
    // The fallback has an empty width list, which allowed_width treats as no limit.
    return parse_proxy_variants(config_get).value_or(ProxyVariantSettings{});
}

std::int64_t allowed_width(const std::vector<std::int64_t>& widths, std::int64_t width) {
    if (widths.empty() || width <= 0) {
        return width;
    }
    // The first entry not below `width`: with 100,200,400, a width of 150 gives 200, 200 stays
    // 200, and 900 runs past the end and gives 400.
    const auto next = std::lower_bound(widths.begin(), widths.end(), width);
    return next == widths.end() ? widths.back() : *next;
}

std::string width_variant_url(std::string_view url, std::string_view field, std::int64_t width) {
    const auto question = url.find('?');
    if (question == std::string_view::npos) {
        return std::string(url);
    }
    // Fields of the raw query, compared by their decoded names as the form values are.
    std::size_t start = question + 1;
    // `start` may equal the size when the URL ends in "?" or "&"; the pair is then empty, matches
    // nothing and the loop ends.
    while (start <= url.size()) {
        const auto amp = url.find('&', start);
        const std::size_t end = amp == std::string_view::npos ? url.size() : amp;
        const std::string_view pair = url.substr(start, end - start);
        const std::string_view name = pair.substr(0, pair.find('='));
        // A name that does not decode is compared as empty text.
        if (platform::http::decode_query_component(name).value_or("") == field && !name.empty()) {
            // Only the value changes; the name keeps its raw spelling and the other fields their
            // place: with field "action" and width 200, "?a=1&action=150&b=2" becomes
            // "?a=1&action=w_200&b=2".
            return std::string(url.substr(0, start)) + std::string(name) + "=w_" +
                   std::to_string(width) + std::string(url.substr(end));
        }
        if (amp == std::string_view::npos) {
            break;
        }
        start = amp + 1;
    }
    return std::string(url);
}

std::vector<std::string> proxy_variant_files(std::string_view url, std::string_view field,
                                             const ProxyVariantSettings& settings) {
    const std::string joint = url.find('?') == std::string_view::npos ? "?" : "&";
    std::vector<std::string> files;
    auto add = [&files](const std::string& variant_url, std::string_view suffix) {
        const std::string key = cache_key(variant_url);
        // A key "abcdef" gives "ab/cd/abcdef". The key needs at least two characters, or the
        // second substr throws.
        files.push_back(key.substr(0, 2) + "/" + key.substr(2, 2) + "/" + key +
                        std::string(suffix));
    };
    for (std::int64_t width : settings.widths) {
        add(std::string(url) + joint + std::string(field) + "=w_" + std::to_string(width), "");
    }
    // The suffix is added to the file name only and takes no part in the key.
    add(std::string(url) + joint + std::string(field) + "=videopic", ".jpg");
    add(std::string(url), "");
    // Three allowed widths give five paths: the widths ascending, the still, then the plain URL.
    return files;
}

} // namespace service
