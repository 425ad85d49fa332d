#include "structs/event_key.h"

#include "platform/core/text.h"

namespace structs {

namespace {

using platform::hex_value;

} // namespace

std::optional<std::string> event_kind(std::string_view event_name) {
    const std::size_t first = event_name.find(':');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view rest = event_name.substr(first + 1);
    return std::string(rest.substr(0, rest.find(':')));
}

std::string unescaped_key(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            const int hi = i + 1 < key.size() ? hex_value(key[i + 1]) : -1;
            const int lo = i + 2 < key.size() ? hex_value(key[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                return {};
            }
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string key_extension(std::string_view unescaped) {
    const std::size_t pos = unescaped.find_last_of("./\\");
    if (pos == std::string_view::npos || unescaped[pos] != '.') {
        return {};
    }
    return std::string(unescaped.substr(pos));
}

} // namespace structs
