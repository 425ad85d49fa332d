/*
 * Turns an AWS shared credentials or config file into a map of sections. The loader opens the
 * file, checks the descriptor, reads the whole text into memory and hands it to the parser. The
 * parser goes line by line and carries two pieces of state: the section that receives settings,
 * and whether indented lines are to be skipped. It stops at the first malformed line, and the
 * loader puts the path in front of that error.
 */
#include "platform/s3/shared_file.h"

#include "platform/core/text.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/core/unique_fd.h"

namespace platform::s3 {

namespace {

constexpr off_t kMaxSharedFile = 1 << 20;

} // namespace

Result<Sections> parse_shared_file(std::string_view text) {
    Sections sections;
    std::map<std::string, std::string>* current = nullptr;
    bool in_subsettings = false;
    int number = 0;
    // Editors on Windows like to start the file with a byte order mark.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        std::string_view line = trim_space(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            continue;
        }
        if (line.front() == '[') {
            // A lone "[" already fails the first test, so size() - 2 is only computed for two
            // characters or more. "[ ]" fails as an empty name.
            if (line.back() != ']' || trim_space(line.substr(1, line.size() - 2)).empty()) {
                return fail(fmt::format("line {}: malformed section header", number));
            }
            // A repeated header finds the section already there: its settings join the earlier
            // ones, and a repeated key takes the later value. The pointer stays valid while
            // sections are added, since std::map does not move its elements.
            current = &sections[std::string(trim_space(line.substr(1, line.size() - 2)))];
            in_subsettings = false;
            continue;
        }
        // Indented lines below a key without a value are its sub-settings ("s3 =" then
        // "  addressing_style = path"); we use none of them.
        if (in_subsettings && platform::is_ascii_space(raw.front())) {
            continue;
        }
        // The first "=" splits the line, so "a = b=c" gives the value "b=c".
        auto eq = line.find('=');
        if (eq == std::string_view::npos || trim_space(line.substr(0, eq)).empty()) {
            return fail(fmt::format("line {}: expected key = value", number));
        }
        if (current == nullptr) {
            return fail(fmt::format("line {}: setting outside of a section", number));
        }
        std::string value(trim_space(line.substr(eq + 1)));
        // "s3 =" is stored with an empty value and turns skipping on; the next unindented key with
        // a value, or a section header, turns it off.
        in_subsettings = value.empty();
        (*current)[platform::ascii_lower(trim_space(line.substr(0, eq)))] = std::move(value);
    }
    return sections;
}

Result<Sections> load_shared_file(const std::filesystem::path& path) {
    // Read with plain POSIX calls: this runs for every record, and a stream costs far more.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const int fd = file.get();
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return Sections{};
        }
        return fail(
            fmt::format("failed to read shared file {}: {}", path.string(), errno_text(errno)));
    }
    struct stat info {};
    // Checking the open descriptor rather than the path ties the answer to the very file that is
    // read below.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxSharedFile) {
        return fail(fmt::format("failed to read shared file {}: not a regular file of at most {} "
                                "bytes",
                                path.string(), kMaxSharedFile));
    }
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail(
                fmt::format("failed to read shared file {}: {}", path.string(), errno_text(errno)));
        }
        // The file shrank after fstat; the resize below drops the part of the buffer that was
        // never filled.
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    auto parsed = parse_shared_file(text);
    if (!parsed) {
        return fail(fmt::format("failed to parse shared file {}: {}", path.string(),
                                parsed.error().message));
    }
    return parsed;
}

} // namespace platform::s3
