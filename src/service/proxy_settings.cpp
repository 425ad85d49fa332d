/*
 * Turns the raw text of three proxy keys into checked values, or into an error that quotes the
 * text it was given. The two list keys are trimmed, split at commas and checked piece by piece,
 * and the first bad piece ends the parse. The purge switch takes the already parsed widths as
 * input, so the widths have to be parsed before it. No state is kept between calls.
 */
#include "service/proxy_settings.h"

#include <algorithm>
#include <string>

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
        // The piece is stored before this test, so the text after the last comma counts too:
        // "100," gives "100" and an empty piece, and an empty text gives one empty piece.
        if (comma == std::string_view::npos) {
            return pieces;
        }
        text.remove_prefix(comma + 1);
    }
}

} // namespace

platform::Result<std::vector<std::int64_t>> parse_proxy_widths(std::string_view raw) {
    const std::string text{platform::trim_blanks(raw)};
    std::vector<std::int64_t> widths;
    if (text.empty()) {
        return widths;
    }
    // The pieces are views into `text`, which therefore has to outlive the loop.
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
    // std::unique drops only neighbouring repeats, hence the sort before it: 400,100,400 becomes
    // 100,400,400 and then 100,400.
    widths.erase(std::unique(widths.begin(), widths.end()), widths.end());
    // Counted after the repeats are gone, so 65 entries with one repeat still pass.
    if (widths.size() > kMostWidths) {
        return platform::fail("proxy_widths = " + text + ": more than " +
                              std::to_string(kMostWidths) + " widths");
    }
    return widths;
}

platform::Result<ProxyFormats> parse_proxy_formats(std::string_view raw) {
    const std::string text{platform::trim_blanks(raw)};
    ProxyFormats formats;
    if (text.empty()) {
        return formats;
    }
    for (std::string_view piece : comma_list(text)) {
        const std::string name = platform::ascii_lower(piece);
        if (name == "webp") {
            formats.webp = true;
        } else if (name == "avif") {
            formats.avif = true;
        } else {
            // An empty piece ends here as well, so "webp," is refused.
            return platform::fail("proxy_formats = " + text + ": \"" + std::string(piece) +
                                  "\" is no format the proxy makes (webp, avif)");
        }
    }
    return formats;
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
    // Tested only for "on"; "off" is accepted without a list of widths.
    if (variants.widths.empty()) {
        return platform::fail("proxy_purge = on needs proxy_widths: without a list of widths "
                              "the cached variants of a picture cannot be named");
    }
    return true;
}

} // namespace service
