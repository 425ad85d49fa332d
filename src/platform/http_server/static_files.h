#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/http_server/message.h"

namespace platform::http {

// What a GET or HEAD under /static names.
struct StaticTarget {
    enum class Kind {
        NotStatic, // not under /static, or names nothing: routing goes on
        Forbidden, // a directory without index, or a path that would leave the static directory
        File,
    };
    Kind kind = Kind::NotStatic;
    std::filesystem::path file;
    std::uintmax_t size = 0; // of the file when it was resolved
};

// Maps a decoded request path to the static directory. Nothing outside `static_dir` is ever
// named: ".." segments, NUL bytes and links leading out are refused.
StaticTarget resolve_static(const std::filesystem::path& static_dir, std::string_view decoded_path);

// Answers a GET or HEAD for a file: Last-Modified, If-Modified-Since (304), a single byte
// range (206, or 416 when it cannot be satisfied) and a Content-Type by extension or content.
// The body is the full would-be body even for HEAD; the writer drops it.
Response serve_static_file(const std::filesystem::path& file, const Headers& request_headers);

} // namespace platform::http
