#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/unique_fd.h"
#include "platform/http_server/message.h"

namespace platform::http {

// A static file, open: what is served is what was checked, whatever happens to the name later.
struct StaticFile {
    UniqueFd fd;
    std::string name; // for the type by extension
    std::uintmax_t size = 0;
    std::chrono::sys_seconds modified{};
};

// What a GET or HEAD under /static names.
struct StaticTarget {
    enum class Kind {
        NotStatic, // not under /static, or names nothing: routing goes on
        Forbidden, // a directory without index, or a path that would leave the static directory
        File,
    };
    Kind kind = Kind::NotStatic;
    std::shared_ptr<const StaticFile> file;
};

// A directory held open, with the real path it had when it was opened.
struct OpenDirectory {
    std::string real_path;
    UniqueFd fd; // -1 when the directory could not be opened

    static OpenDirectory open(const std::filesystem::path& dir);
};

// The static directory of one server. Nothing outside it is ever opened for a client: ".."
// segments and NUL bytes are refused, and a file reached through a link is served only when
// its real place is inside the directory.
class StaticDirectory {
public:
    explicit StaticDirectory(std::filesystem::path dir);

    StaticTarget resolve(std::string_view decoded_path) const;

private:
    std::filesystem::path dir_;
    // Opened once at start; when the directory is missing then, opened per request.
    OpenDirectory opened_;
};

// Answers a GET or HEAD for a file: Last-Modified, If-Modified-Since (304), a single byte
// range (206, or 416 when it cannot be satisfied) and a Content-Type by extension or content.
// A body of up to `inline_limit` bytes is read at once; a larger one is a slice of the open
// file, read while it is written. Nothing is read for HEAD beyond what sniffing needs.
Response serve_static_file(const std::shared_ptr<const StaticFile>& file,
                           const Headers& request_headers, std::uint64_t inline_limit,
                           bool head = false);

} // namespace platform::http
