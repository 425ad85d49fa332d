/*
 * Keeps a count of job starts per queue file in the taken directory, so that a restart can tell
 * unfinished jobs from finished ones. The walk records an attempt through marker_path and
 * write_marker before it starts a job, and the job's end removes the queue file first and the
 * marker second. On the next start, recover_taken maps marker names back to queue paths and
 * decides whether a file is tried again or given up. It has to run before new jobs write markers,
 * since it takes each marker it finds as left over.
 */
#include "service/intake/queue_markers.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/core/text.h"
#include "platform/log/logger.h"
#include "tool/util.h"

namespace service {

namespace fs = std::filesystem;

namespace {

// A queue file's marker is named by the file's path below the queue directory, flattened into
// one name: "%" as "%25" and "/" as "%2F". "%" is then always followed by 25 or 2F, so the
// marker's temporary name "%writing" is never a marker's name.
constexpr const char* kMarkerTemp = "%writing";

// The result holds no "/", so files from nested directories all get markers directly in the taken
// directory: "a/5%" becomes "a%2F5%25".
std::string flatten(std::string_view relative) {
    std::string out;
    for (char c : relative) {
        if (c == '%') {
            out += "%25";
        } else if (c == '/') {
            out += "%2F";
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> unflatten(std::string_view name) {
    std::string out;
    while (!name.empty()) {
        if (name.starts_with("%25")) {
            out += '%';
            name.remove_prefix(3);
        } else if (name.starts_with("%2F")) {
            out += '/';
            name.remove_prefix(3);
        } else if (name.front() == '%') {
            // A "%" that flatten could not have written means this is no marker. A leftover
            // "%writing" ends here, and recover_taken then deletes it.
            return std::nullopt;
        } else {
            out += name.front();
            name.remove_prefix(1);
        }
    }
    // Only a plain path below the queue directory.
    for (const auto& part : fs::path(out)) {
        // Keeps the result below the queue directory: "..%2Fx" decodes to "../x" and is refused,
        // as is a path with a leading "/".
        if (part.empty() || part == "." || part == ".." || part == "/") {
            return std::nullopt;
        }
    }
    // An empty name has no parts for the loop to refuse, and joined to the queue directory it
    // would name the directory itself.
    if (out.empty() || out.back() == '/') {
        return std::nullopt;
    }
    return out;
}

// Moves a queue file that was started kMaxAttempts times without finishing out of the queue.
void give_up(const QueueDirs& dirs, const fs::path& file, const std::string& name,
             std::int64_t attempts) {
    if (auto ok = tool::CheckDir(dirs.failed); !ok) {
        LOG_ERROR("Queue file given up:{} started {} times without finishing, not moved: {}",
                  file.string(), attempts, ok.error().message);
        return;
    }
    // The flattened marker name is used here, so files with equal names from different
    // subdirectories stay apart in the failed directory.
    const std::string target = failed_path_for(dirs.failed, name);
    std::error_code ec;
    fs::rename(file, target, ec);
    if (ec) {
        LOG_ERROR("Queue file given up:{} started {} times without finishing, not moved: {}",
                  file.string(), attempts, ec.message());
        return;
    }
    LOG_ERROR("Queue file given up:{} started {} times without finishing, moved to {}",
              file.string(), attempts, target);
}

} // namespace

std::string marker_path(const QueueDirs& dirs, const fs::path& file) {
    // lexically_relative compares the paths as text, so the file must be spelled with the same
    // prefix as dirs.queue.
    return tool::join_path(dirs.taken, flatten(file.lexically_relative(dirs.queue).string()));
}

platform::Status write_marker(const QueueDirs& dirs, const std::string& marker,
                              std::int64_t attempt) {
    // All markers share this one temporary name, so calls must not overlap; the walk makes them
    // one after another.
    const std::string temp = tool::join_path(dirs.taken, kMarkerTemp);
    if (auto ok = tool::PutFileContents(temp, std::to_string(attempt)); !ok) {
        return ok;
    }
    std::error_code ec;
    // The rename replaces an earlier marker in one step, so on a retry the old count stands until
    // the new one is complete.
    fs::rename(temp, marker, ec);
    if (ec) {
        return platform::fail_errno("rename " + temp + " " + marker + ": " + ec.message(),
                                    ec.value());
    }
    return {};
}

void remove_marker(const std::string& marker) {
    std::error_code ec;
    // Removing a marker that does not exist sets no error, so nothing is logged when writing it
    // had failed.
    fs::remove(marker, ec);
    if (ec) {
        LOG_ERROR("Remove queue marker error:remove {}: {}", marker, ec.message());
    }
}

std::map<std::string, std::int64_t> recover_taken(const QueueDirs& dirs) {
    std::map<std::string, std::int64_t> attempts;
    std::vector<fs::path> markers;
    std::error_code ec;
    // The names are collected first because the loop below deletes entries of this same directory.
    for (fs::directory_iterator it(dirs.taken, ec), end; !ec && it != end; it.increment(ec)) {
        markers.push_back(it->path());
    }
    std::sort(markers.begin(), markers.end());
    for (const auto& marker : markers) {
        const std::string name = marker.filename().string();
        auto relative = unflatten(name);
        auto count = tool::GetFileContents(marker.string());
        const fs::path file = fs::path(dirs.queue) / relative.value_or("");
        std::error_code st_ec;
        const auto status = fs::symlink_status(file, st_ec);
        const bool file_left = relative && fs::exists(status) && !fs::is_directory(status);
        if (file_left) {
            // An unreadable count still means one start at least.
            auto parsed =
                count ? platform::parse_decimal(platform::trim_space(*count)) : std::nullopt;
            // A count of "2" allows one more start, which the walk records as 3; a "3" found at
            // the next start reaches kMaxAttempts. Zero and negative counts are taken as 1.
            const std::int64_t started = parsed && *parsed > 0 ? *parsed : 1;
            if (started >= kMaxAttempts) {
                give_up(dirs, file, name, started);
            } else {
                // The key must match the path string the walk builds, which looks it up there. The
                // marker stays, so the count survives if the process ends before the file's turn
                // comes.
                attempts[file.string()] = started;
                continue;
            }
        }
        std::error_code rm_ec;
        fs::remove_all(marker, rm_ec);
    }
    return attempts;
}

} // namespace service
