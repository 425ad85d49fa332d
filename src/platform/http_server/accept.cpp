#include "platform/http_server/accept.h"

#include <optional>

#include "platform/core/text.h"

namespace platform::http {

namespace {

// A q-value: "0", "1", "0." or "1." with up to three digits (a "1." only with zeros). Nothing
// when the text is none.
std::optional<int> q_thousandths(std::string_view text) {
    if (text.empty() || (text[0] != '0' && text[0] != '1')) {
        return std::nullopt;
    }
    int value = text[0] == '1' ? 1000 : 0;
    if (text.size() == 1) {
        return value;
    }
    if (text[1] != '.' || text.size() > 5) {
        return std::nullopt;
    }
    int scale = 100;
    for (char c : text.substr(2)) {
        if (c < '0' || c > '9' || (value == 1000 && c != '0')) {
            return std::nullopt;
        }
        value += (c - '0') * scale;
        scale /= 10;
    }
    return value;
}

// What one Accept entry ("type/subtype;q=0.5;...") says of `media_type`: nothing when it names
// another type, else its quality in thousandths (0 for an unreadable q-value).
std::optional<int> entry_quality(std::string_view entry, std::string_view media_type) {
    std::size_t semicolon = entry.find(';');
    const std::string_view type = trim_blanks(entry.substr(0, semicolon));
    if (ascii_lower(type) != ascii_lower(media_type)) {
        return std::nullopt;
    }
    while (semicolon != std::string_view::npos) {
        entry.remove_prefix(semicolon + 1);
        semicolon = entry.find(';');
        const std::string_view parameter = trim_blanks(entry.substr(0, semicolon));
        const auto equals = parameter.find('=');
        if (equals == std::string_view::npos ||
            ascii_lower(trim_blanks(parameter.substr(0, equals))) != "q") {
            continue;
        }
        // The weight ends the media range: what follows are accept-extensions.
        return q_thousandths(trim_blanks(parameter.substr(equals + 1))).value_or(0);
    }
    return 1000;
}

} // namespace

bool accept_names(std::string_view accept, std::string_view media_type) {
    bool named = false;
    while (!accept.empty()) {
        const auto comma = accept.find(',');
        const std::string_view entry = accept.substr(0, comma);
        if (const auto quality = entry_quality(entry, media_type)) {
            if (*quality == 0) {
                return false;
            }
            named = true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        accept.remove_prefix(comma + 1);
    }
    return named;
}

bool accept_names(const Headers& headers, std::string_view media_type) {
    std::string joined;
    for (const auto& [name, value] : headers.fields()) {
        if (ascii_lower(name) == "accept") {
            joined += joined.empty() ? "" : ",";
            joined += value;
        }
    }
    return accept_names(joined, media_type);
}

} // namespace platform::http
