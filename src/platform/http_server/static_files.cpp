#include "platform/http_server/static_files.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <system_error>

#include <boost/algorithm/string/case_conv.hpp>
#include <fmt/format.h>

#include "platform/http_server/http_date.h"
#include "platform/http_server/server.h"

namespace platform::http {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "/static";

bool is_within(const fs::path& path, const fs::path& root) {
    auto [root_end, path_it] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return root_end == root.end();
}

std::string_view type_by_extension(const fs::path& file) {
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".xml", "text/xml; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".bmp", "image/bmp"},
        {".ico", "image/x-icon"},
        {".avif", "image/avif"},
        {".pdf", "application/pdf"},
        {".wasm", "application/wasm"},
        {".mp4", "video/mp4"},
        {".webm", "video/webm"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
    };
    auto ext = boost::algorithm::to_lower_copy(file.extension().string());
    for (const auto& [e, type] : kTypes) {
        if (e == ext) {
            return type;
        }
    }
    return {};
}

struct ByteRange {
    std::uintmax_t first = 0;
    std::uintmax_t length = 0;
};

std::optional<std::uintmax_t> read_number(std::string_view text) {
    std::uintmax_t value = 0;
    if (text.empty()) {
        return std::nullopt;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

enum class RangeResult { Whole, Partial, Unsatisfiable };

// A single "bytes=a-b", "bytes=a-" or "bytes=-n". Other forms (several ranges, other units,
// malformed text) are ignored and the whole file is sent.
RangeResult parse_range(std::string_view header, std::uintmax_t size, ByteRange& out) {
    if (!header.starts_with("bytes=")) {
        return RangeResult::Whole;
    }
    auto spec = header.substr(6);
    while (!spec.empty() && spec.front() == ' ') {
        spec.remove_prefix(1);
    }
    while (!spec.empty() && spec.back() == ' ') {
        spec.remove_suffix(1);
    }
    auto dash = spec.find('-');
    if (spec.find(',') != std::string_view::npos || dash == std::string_view::npos) {
        return RangeResult::Whole;
    }
    auto first_text = spec.substr(0, dash);
    auto last_text = spec.substr(dash + 1);
    if (first_text.empty()) {
        auto suffix = read_number(last_text);
        if (!suffix) {
            return RangeResult::Whole;
        }
        if (*suffix == 0 || size == 0) {
            return RangeResult::Unsatisfiable;
        }
        out.length = std::min(*suffix, size);
        out.first = size - out.length;
        return RangeResult::Partial;
    }
    auto first = read_number(first_text);
    if (!first) {
        return RangeResult::Whole;
    }
    std::uintmax_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        auto l = read_number(last_text);
        if (!l || *l < *first) {
            return RangeResult::Whole;
        }
        last = std::min(*l, last);
    }
    if (*first >= size) {
        return RangeResult::Unsatisfiable;
    }
    out.first = *first;
    out.length = last - *first + 1;
    return RangeResult::Partial;
}

std::optional<std::string> read_part(const fs::path& file, std::uintmax_t first,
                                     std::uintmax_t length) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string data(length, '\0');
    in.seekg(static_cast<std::streamoff>(first));
    in.read(data.data(), static_cast<std::streamsize>(length));
    if (static_cast<std::uintmax_t>(in.gcount()) != length) {
        return std::nullopt;
    }
    return data;
}

} // namespace

StaticTarget resolve_static(const fs::path& static_dir, std::string_view decoded_path) {
    if (static_dir.empty() || !decoded_path.starts_with(kPrefix)) {
        return {};
    }
    auto rest = decoded_path.substr(kPrefix.size());
    if (!rest.empty() && rest.front() != '/') {
        return {}; // "/staticfoo" is an ordinary path
    }
    // Refuse rather than normalise: a ".." segment (however it was escaped) or a NUL byte
    // never names a static file.
    if (rest.find('\0') != std::string_view::npos) {
        return {StaticTarget::Kind::Forbidden, {}};
    }
    for (std::size_t start = 0; start <= rest.size();) {
        auto slash = rest.find('/', start);
        auto segment =
            rest.substr(start, slash == std::string_view::npos ? rest.npos : slash - start);
        if (segment == "..") {
            return {StaticTarget::Kind::Forbidden, {}};
        }
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }

    std::error_code ec;
    auto root = fs::weakly_canonical(static_dir, ec);
    if (ec) {
        return {};
    }
    auto relative = std::string(rest);
    while (!relative.empty() && relative.front() == '/') {
        relative.erase(0, 1);
    }
    auto candidate = fs::weakly_canonical(root / relative, ec);
    if (ec) {
        return {};
    }
    auto status = fs::status(candidate, ec);
    if (ec || !fs::exists(status)) {
        return {};
    }
    // Links are resolved by weakly_canonical, so one pointing out of the directory shows here.
    if (!is_within(candidate, root)) {
        return {StaticTarget::Kind::Forbidden, {}};
    }
    if (fs::is_directory(status)) {
        auto index = candidate / "index.html";
        auto index_real = fs::weakly_canonical(index, ec);
        if (!ec && decoded_path.ends_with('/') && fs::is_regular_file(index_real, ec) &&
            is_within(index_real, root)) {
            return {StaticTarget::Kind::File, index_real, fs::file_size(index_real, ec)};
        }
        return {StaticTarget::Kind::Forbidden, {}};
    }
    if (!fs::is_regular_file(status)) {
        return {StaticTarget::Kind::Forbidden, {}};
    }
    return {StaticTarget::Kind::File, candidate, fs::file_size(candidate, ec)};
}

Response serve_static_file(const fs::path& file, const Headers& request_headers) {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    auto mtime = fs::last_write_time(file, ec);
    if (ec) {
        return Response::empty(404);
    }
    auto modified =
        std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(mtime));

    Response res;
    res.headers.set("Last-Modified", format_http_date(modified));
    res.headers.set("Accept-Ranges", "bytes");

    if (auto since = request_headers.get("If-Modified-Since");
        since && !request_headers.has("If-None-Match")) {
        if (auto when = parse_http_date(*since); when && modified <= *when) {
            res.status = 304;
            res.headers.remove("Accept-Ranges");
            return res;
        }
    }

    ByteRange range{0, size};
    auto kind = RangeResult::Whole;
    if (auto header = request_headers.get("Range")) {
        kind = parse_range(*header, size, range);
    }
    if (kind == RangeResult::Unsatisfiable) {
        res.status = 416;
        res.headers.set("Content-Range", fmt::format("bytes */{}", size));
        return res;
    }
    if (kind == RangeResult::Whole) {
        range = {0, size};
    }
    auto data = read_part(file, range.first, range.length);
    if (!data) {
        return Response::empty(500);
    }

    auto type = type_by_extension(file);
    if (!type.empty()) {
        res.headers.set("Content-Type", std::string(type));
    } else {
        // Sniff from the start of the file, not from the start of the range.
        auto head = range.first == 0 ? std::optional<std::string>(data->substr(0, 512))
                                     : read_part(file, 0, std::min<std::uintmax_t>(512, size));
        res.headers.set("Content-Type", sniff_content_type(head.value_or(std::string())));
    }
    if (kind == RangeResult::Partial) {
        res.status = 206;
        res.headers.set("Content-Range", fmt::format("bytes {}-{}/{}", range.first,
                                                     range.first + range.length - 1, size));
    }
    res.body = std::move(*data);
    return res;
}

} // namespace platform::http
