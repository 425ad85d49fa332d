/*
 * Lays out the disk queue's directories below the install root and does the file steps on them:
 * staging and renaming a new queue file, finding the highest numeric name, and storing given-up
 * content under a free name. Filesystem calls take error codes, so a failure comes back as a
 * status or ends a scan instead of throwing.
 */
#include "service/intake/queue_files.h"

#include <filesystem>

#include "platform/core/text.h"
#include "tool/util.h"

namespace service {

namespace fs = std::filesystem;

QueueDirs QueueDirs::under(const std::string& root_path) {
    return {tool::join_path(root_path, "tmp/queue"),
            tool::join_path(root_path, "tmp/queue.staging"),
            tool::join_path(root_path, "tmp/queue.taken"),
            tool::join_path(root_path, "tmp/queue.failed")};
}

platform::Status write_queue_file(const QueueDirs& dirs, const std::string& path,
                                  std::string_view content) {
    if (auto ok = tool::CheckDir(dirs.staging); !ok) {
        return ok;
    }
    // Only the last path component is kept, so writes of files with equal names must not overlap,
    // even when their target directories differ.
    std::string temp = tool::join_path(dirs.staging, fs::path(path).filename().string());
    if (auto ok = tool::PutFileContents(temp, content); !ok) {
        std::error_code ec;
        fs::remove(temp, ec);
        return ok;
    }
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) {
        fs::remove(temp, ec);
        return platform::fail_errno("rename " + temp + " " + path + ": " + ec.message(),
                                    ec.value());
    }
    return {};
}

std::int64_t largest_queue_id(const std::string& dir) {
    std::int64_t largest = 0;
    std::error_code ec;
    // An error ends the scan with the largest id found so far; a missing directory therefore gives
    // 0.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (auto id = platform::parse_decimal(it->path().filename().string());
            id && *id > largest) {
            largest = *id;
        }
    }
    return largest;
}

std::string failed_path_for(const std::string& failed_dir, const std::string& name) {
    const std::string base = tool::join_path(failed_dir, name);
    std::string path = base;
    for (int n = 1; n < 1000; ++n) {
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link counts as taken too. With "7"
        // and "7.1" present, the loop ends on "7.2".
        if (!fs::exists(fs::symlink_status(path, ec))) {
            break;
        }
        path = base + "." + std::to_string(n);
    }
    return path;
}

platform::Result<std::string> keep_failed(const std::string& failed_dir, const std::string& name,
                                          std::string_view content) {
    if (auto ok = tool::CheckDir(failed_dir); !ok) {
        return tl::unexpected(ok.error());
    }
    const std::string target = failed_path_for(failed_dir, name);
    if (auto ok = tool::PutFileContents(target, content); !ok) {
        return tl::unexpected(ok.error());
    }
    return target;
}

} // namespace service
