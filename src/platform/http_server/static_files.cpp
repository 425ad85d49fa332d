/*
 * Maps request paths under "/static" to files in one directory and builds the replies for them.
 * StaticDirectory::resolve() opens the file first and examines the open descriptor, then hands it
 * on in a shared StaticFile with the size and time seen at that moment. serve_static_file() works
 * from that descriptor and never opens the name again; the name only helps to choose the content
 * type. It settles the date condition first, then the byte range, then the type, and either reads
 * the bytes into the body or passes on a FileSlice for the session to send in windows.
 */
#include "platform/http_server/static_files.h"

#include <climits>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "platform/core/text.h"
#include "platform/http_server/http_date.h"
#include "platform/http_server/server.h"

namespace platform::http {

namespace fs = std::filesystem;

namespace {

// Without a trailing slash, so that "/static" itself is recognised too; resolve() looks at the
// byte that follows.
constexpr std::string_view kPrefix = "/static";

// O_NONBLOCK keeps a FIFO from holding the thread; it changes nothing for files.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// Opens `name` under `dir_fd`, with the kernel refusing any walk that leaves the directory
// (EXDEV) and /proc magic links.
UniqueFd open_beneath(int dir_fd, const char* name) {
    // The braces zero the fields not set below. openat2 fails with EINVAL if mode is nonzero when
    // no file is to be created.
    struct open_how how {};
    how.flags = kOpenFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return UniqueFd(static_cast<int>(::syscall(SYS_openat2, dir_fd, name, &how, sizeof how)));
}

// The real path of an open descriptor, from the kernel's own record of it.
std::string real_path_of(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link, target.data(), target.size());
    // readlink writes no terminator and returns the length, hence the resize below. The empty
    // string returned on failure is not within any root but "/".
    if (n <= 0) {
        return {};
    }
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// The prefix must end at a segment boundary: root "/srv/www" accepts "/srv/www/a.css" but not
// "/srv/www2/a.css".
bool is_within(std::string_view path, std::string_view root) {
    // "/" already ends in a slash, so the boundary test below would look at the "e" of "/etc" and
    // fail.
    if (root == "/") {
        return true;
    }
    return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

// Opens `name` inside `dir`, before anything is checked, so that what is checked is what gets
// served. Kind::File means open and examined into `st`.
StaticTarget::Kind open_inside(const OpenDirectory& dir, const std::string& name, UniqueFd& fd,
                               struct stat& st) {
    fd = open_beneath(dir.fd.get(), name.c_str());
    int error = fd.get() < 0 ? errno : 0;
    if (error == EXDEV || error == ENOSYS || error == EPERM) {
        // An absolute link, or no openat2 here: open, then check where the file really is.
        // The check is on what was opened, so a name swapped in between cannot fool it.
        fd = UniqueFd(::openat(dir.fd.get(), name.c_str(), kOpenFlags));
        error = fd.get() < 0 ? errno : 0;
        // An absolute link to a file inside the directory passes here, although RESOLVE_BENEATH
        // refused it; one that leads outside is Forbidden.
        if (fd.get() >= 0 && !is_within(real_path_of(fd.get()), dir.real_path)) {
            return StaticTarget::Kind::Forbidden;
        }
    }
    // NotStatic lets the session try its routes for the same path, as for a missing file;
    // Forbidden ends the search.
    if (error != 0) {
        return error == EACCES || error == ELOOP ? StaticTarget::Kind::Forbidden
                                                 : StaticTarget::Kind::NotStatic;
    }
    if (::fstat(fd.get(), &st) != 0) {
        return StaticTarget::Kind::Forbidden;
    }
    return StaticTarget::Kind::File;
}

// Looks at the last extension only, in any case. An empty result tells the caller to sniff; a file
// named just ".html" gets one too, as std::filesystem sees no extension there.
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
    auto ext = platform::ascii_lower(file.extension().string());
    for (const auto& [e, type] : kTypes) {
        if (e == ext) {
            return type;
        }
    }
    return {};
}

// Holds a length, not the inclusive end used in the headers: "bytes=0-99" becomes first 0, length
// 100.
struct ByteRange {
    std::uintmax_t first = 0;
    std::uintmax_t length = 0;
};

// The whole text must be digits: signs, blanks, trailing characters such as "12x" and values that
// overflow all give nullopt.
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

// Sent as 200, 206 and 416 in this order. parse_range() fills its out argument only for Partial.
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
        // A suffix longer than the file is cut to it. With size 1000, "bytes=-200" gives first 800
        // and length 200, and "bytes=-5000" gives first 0 and length 1000.
        out.length = std::min(*suffix, size);
        out.first = size - out.length;
        return RangeResult::Partial;
    }
    auto first = read_number(first_text);
    if (!first) {
        return RangeResult::Whole;
    }
    // Guards size - 1 against wrapping for an empty file; any start is then refused by the size
    // test below.
    std::uintmax_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        auto l = read_number(last_text);
        if (!l || *l < *first) {
            return RangeResult::Whole;
        }
        // With size 1000, "bytes=900-1999" ends at 999 and gives a length of 100.
        last = std::min(*l, last);
    }
    // Must come before the length is computed: with size 1000, "bytes=2000-" would make last -
    // first wrap around.
    if (*first >= size) {
        return RangeResult::Unsatisfiable;
    }
    out.first = *first;
    out.length = last - *first + 1;
    return RangeResult::Partial;
}

// All or nothing: a short read gives nullopt. The buffer is allocated in full up front, so callers
// bound the length. pread leaves the descriptor's own position alone, so replies sharing one
// StaticFile do not disturb each other.
std::optional<std::string> read_part(int fd, std::uintmax_t first, std::uintmax_t length) {
    std::string data(length, '\0');
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n =
            ::pread(fd, data.data() + got, length - got, static_cast<off_t>(first + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::nullopt; // an error, or the file shrank under us
        }
        got += static_cast<std::size_t>(n);
    }
    return data;
}

} // namespace

// Failure shows only as a negative descriptor. The path is stored with its links resolved, because
// is_within() compares it with the resolved path the kernel reports.
OpenDirectory OpenDirectory::open(const fs::path& dir) {
    OpenDirectory opened;
    std::error_code ec;
    auto real = fs::canonical(dir, ec);
    if (dir.empty() || ec) {
        return opened;
    }
    opened.real_path = real.string();
    // O_PATH is enough for a starting point of openat calls and needs no read permission on the
    // directory.
    opened.fd = UniqueFd(::open(opened.real_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return opened;
}

// opened_ is built from dir_, so dir_ has to be declared before it in the class.
StaticDirectory::StaticDirectory(fs::path dir)
    : dir_(std::move(dir)), opened_(OpenDirectory::open(dir_)) {}

StaticTarget StaticDirectory::resolve(std::string_view decoded_path) const {
    if (dir_.empty() || !decoded_path.starts_with(kPrefix)) {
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
    // Compares whole segments, so "a..b" passes. "/a/../b" is split into "", "a" and "..", where
    // it is refused.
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
    std::string relative(rest);
    // An absolute name would make openat ignore the directory descriptor, so leading slashes go.
    while (!relative.empty() && relative.front() == '/') {
        relative.erase(0, 1);
    }
    if (relative.empty()) {
        relative = ".";
    }

    // The directory may have been missing when the server started.
    OpenDirectory late;
    // dir may point at late until the function returns, so late must not move into the block
    // below. opened_ stays unchanged in this const method; a directory missing at the start is
    // opened anew for each request.
    const OpenDirectory* dir = &opened_;
    if (dir->fd.get() < 0) {
        late = OpenDirectory::open(dir_);
        if (late.fd.get() < 0) {
            return {};
        }
        dir = &late;
    }

    UniqueFd fd;
    struct stat st {};
    if (auto kind = open_inside(*dir, relative, fd, st); kind != StaticTarget::Kind::File) {
        return {kind, {}};
    }
    // A directory is served through its index page, and only with a trailing slash, since relative
    // links in the page would otherwise resolve against the parent. "/static/docs/" opens
    // "docs//index.html", where the doubled slash counts as one.
    if (S_ISDIR(st.st_mode)) {
        if (!decoded_path.ends_with('/')) {
            return {StaticTarget::Kind::Forbidden, {}};
        }
        relative += "/index.html";
        // Replaces both fd and st, so the test for a regular file below applies to the index page.
        // A missing page is Forbidden, not NotStatic.
        if (open_inside(*dir, relative, fd, st) != StaticTarget::Kind::File) {
            return {StaticTarget::Kind::Forbidden, {}};
        }
    }
    if (!S_ISREG(st.st_mode)) {
        return {StaticTarget::Kind::Forbidden, {}};
    }
    auto file = std::make_shared<StaticFile>();
    file->fd = std::move(fd);
    file->name = std::move(relative);
    file->size = static_cast<std::uintmax_t>(st.st_size);
    // Whole seconds, as in HTTP dates. A kept fraction would make the file look newer than the
    // Last-Modified value the client sends back.
    file->modified = std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec));
    return {StaticTarget::Kind::File, std::move(file)};
}

Response serve_static_file(const std::shared_ptr<const StaticFile>& file_ptr,
                           const Headers& request_headers, std::uint64_t inline_limit, bool head) {
    const StaticFile& file = *file_ptr;
    const auto size = file.size;
    const auto modified = file.modified;

    Response res;
    res.headers.set("Last-Modified", format_http_date(modified));
    res.headers.set("Accept-Ranges", "bytes");

    // The date counts only when no If-None-Match is present, which takes precedence in HTTP. A
    // date that does not parse is ignored.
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

    auto type = type_by_extension(fs::path(file.name));
    if (!type.empty()) {
        res.headers.set("Content-Type", std::string(type));
    } else {
        // Sniff from the start of the file, not from the start of the range.
        auto head_bytes = read_part(file.fd.get(), 0, std::min<std::uintmax_t>(512, size));
        // If the read fails, the empty string is sniffed and the type becomes text/plain.
        res.headers.set("Content-Type", sniff_content_type(head_bytes.value_or(std::string())));
    }
    if (kind == RangeResult::Partial) {
        res.status = 206;
        // The end is inclusive: first 800 and length 200 of 1000 give "bytes 800-999/1000". A
        // Partial range has at least one byte, so the subtraction cannot wrap.
        res.headers.set("Content-Range", fmt::format("bytes {}-{}/{}", range.first,
                                                     range.first + range.length - 1, size));
    }
    if (head || range.length > inline_limit) {
        // The writer reads the slice in windows (and not at all for HEAD).
        res.file = FileSlice{file_ptr, file.fd.get(), range.first, range.length};
        return res;
    }
    auto data = read_part(file.fd.get(), range.first, range.length);
    // No header has gone out yet, so a failed read can still become a 500; the new Response drops
    // the headers set above.
    if (!data) {
        return Response::empty(500);
    }
    res.body = std::move(*data);
    return res;
}

} // namespace platform::http
