/*
 * Small, stateless text rules applied to the names in a notification: cutting out the event kind,
 * decoding a key, finding its extension and checking a bucket name. An object key has to pass
 * through unescaped_key before key_extension, since an escaped dot or slash would otherwise be
 * missed.
 */
#include "structs/event_key.h"

#include <algorithm>
#include <array>

#include "platform/core/text.h"

namespace structs {

std::optional<std::string> event_kind(std::string_view event_name) {
    const std::size_t first = event_name.find(':');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view rest = event_name.substr(first + 1);
    // Without a second colon find gives npos, and substr then takes everything that is left.
    return std::string(rest.substr(0, rest.find(':')));
}

std::string unescaped_key(std::string_view key) {
    return platform::percent_decode(key, true).value_or(std::string());
}

std::string key_extension(std::string_view unescaped) {
    // Searching for dots and separators together finds whichever comes last: "a/b.tar.gz" gives
    // ".gz", while "a.b/c" stops at the slash and has no extension.
    const std::size_t pos = unescaped.find_last_of("./\\");
    if (pos == std::string_view::npos || unescaped[pos] != '.') {
        return {};
    }
    return std::string(unescaped.substr(pos));
}

bool is_picture_extension(std::string_view lower_extension) {
    static constexpr std::array<std::string_view, 3> kPictures = {".jpg", ".jpeg", ".png"};
    return std::find(kPictures.begin(), kPictures.end(), lower_extension) != kPictures.end();
}

bool valid_bucket_name(std::string_view name) {
    if (name.size() < 3 || name.size() > 63 || name.find("..") != std::string_view::npos) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
}

} // namespace structs
