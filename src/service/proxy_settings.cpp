#include "service/proxy_settings.h"

#include <algorithm>
#include <tuple>

#include "platform/core/text.h"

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

platform::Result<bool> parse_proxy_purge(std::string_view value,
                                         const ProxyVariantSettings& variants) {
    const std::string lowered = platform::ascii_lower(platform::trim_space(value));
    if (lowered.empty() || lowered == "off") {
        return false;
    }
    if (lowered != "on") {
        return platform::fail("proxy_purge = " + std::string(value) + R"(: not "on" or "off")");
    }
    if (variants.widths.empty()) {
        return platform::fail("proxy_purge = on needs proxy_widths: without a list of widths "
                              "the cached variants of a picture cannot be named");
    }
    return true;
}

} // namespace service
