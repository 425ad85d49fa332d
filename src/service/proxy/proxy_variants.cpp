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

platform::Result<int> bounded_key(const ConfigLookup& get, std::string_view key, int fallback,
                                  int least, int most) {
    const std::string text{platform::trim_blanks(get(key))};
    if (text.empty()) {
        return fallback;
    }
    const auto value = platform::parse_decimal(text);
    if (!value || *value < least || *value > most) {
        return platform::fail(std::string(key) + " = " + text + ": not a whole number from " +
                              std::to_string(least) + " to " + std::to_string(most));
    }
    return static_cast<int>(*value);
}

} // namespace

namespace {

platform::Status parse_widths(std::string_view raw, ProxyVariantSettings& settings) {
    const std::string text{platform::trim_blanks(raw)};
    if (text.empty()) {
        return {};
    }
    std::vector<std::int64_t> widths;
    for (std::string_view piece : comma_list(text)) {
        const auto width = platform::parse_decimal(piece);
        if (!width || *width < 1 || *width > kWidestAllowed) {
            return platform::fail("proxy_widths = " + text + ": \"" + std::string(piece) +
                                  "\" is not a width from 1 to " + std::to_string(kWidestAllowed) +
                                  " (write widths separated by commas, e.g. 100,200,400)");
        }
        widths.push_back(*width);
    }
    std::sort(widths.begin(), widths.end());
    widths.erase(std::unique(widths.begin(), widths.end()), widths.end());
    if (widths.size() > kMostWidths) {
        return platform::fail("proxy_widths = " + text + ": more than " +
                              std::to_string(kMostWidths) + " widths");
    }
    settings.widths = std::move(widths);
    return {};
}

platform::Status parse_formats(std::string_view raw, ProxyVariantSettings& settings) {
    const std::string text{platform::trim_blanks(raw)};
    if (text.empty()) {
        return {};
    }
    for (std::string_view piece : comma_list(text)) {
        const std::string name = platform::ascii_lower(piece);
        if (name == "webp") {
            settings.webp = true;
        } else if (name == "avif") {
            settings.avif = true;
        } else {
            return platform::fail("proxy_formats = " + text + ": \"" + std::string(piece) +
                                  "\" is no format the proxy makes (webp, avif)");
        }
    }
    return {};
}

// Collects the errors of several keys: one line each, so that a start names every bad key.
class KeyErrors {
public:
    void add(const platform::Status& status) {
        if (!status) {
            text_ += (text_.empty() ? "" : "\n") + status.error().message;
        }
    }
    template <class T> platform::Result<T> or_value(T value) const {
        if (!text_.empty()) {
            return platform::fail(text_);
        }
        return value;
    }

private:
    std::string text_;
};

} // namespace

platform::Result<ProxyVariantSettings> parse_proxy_variants(const ConfigLookup& get) {
    ProxyVariantSettings settings;
    KeyErrors errors;
    errors.add(parse_widths(get("proxy_widths"), settings));
    errors.add(parse_formats(get("proxy_formats"), settings));
    return errors.or_value(std::move(settings));
}

platform::Result<ProxyEncoderSettings> parse_proxy_encoder(const ConfigLookup& get) {
    ProxyEncoderSettings settings;
    KeyErrors errors;
    for (auto [key, field, least, most] :
         {std::tuple{"proxy_webp_quality", &ProxyEncoderSettings::webp_quality, 1, 100},
          std::tuple{"proxy_avif_quality", &ProxyEncoderSettings::avif_quality, 1, 100},
          std::tuple{"proxy_avif_effort", &ProxyEncoderSettings::avif_effort, 0, 9}}) {
        if (auto value = bounded_key(get, key, settings.*field, least, most); value) {
            settings.*field = *value;
        } else {
            errors.add(tl::unexpected(value.error()));
        }
    }
    return errors.or_value(settings);
}

platform::Status check_proxy_variant_settings() {
    const auto current = settings();
    const ProxyVariantSettings* variants = &current->proxy_variants;
    if (variants->webp && !platform::image::can_encode_webp()) {
        return platform::fail("proxy_formats: this build's image library cannot encode webp");
    }
    if (variants->avif && !platform::image::can_encode_avif()) {
        return platform::fail("proxy_formats: this build's image library cannot encode avif");
    }
    return {};
}

ProxyVariantSettings proxy_variants() {
    return settings()->proxy_variants;
}

ProxyEncoderSettings proxy_encoder() {
    return settings()->proxy_encoder;
}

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
    while (start <= url.size()) {
        const auto amp = url.find('&', start);
        const std::size_t end = amp == std::string_view::npos ? url.size() : amp;
        const std::string_view pair = url.substr(start, end - start);
        const std::string_view name = pair.substr(0, pair.find('='));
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
