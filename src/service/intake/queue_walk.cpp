#include "service/intake/queue_walk.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fixed_texts.h"
#include "platform/log/logger.h"
#include "platform/log/print_line.h"
#include "service/intake/queue_markers.h"
#include "structs/decode.h"
#include "tool/util.h"

namespace service {

namespace fs = std::filesystem;

namespace {

struct PassState {
    int jobs = 0;
};

void process_queue_file(Worker& w, const fs::path& path, PassState& pass) {
    const std::string p = path.string();
    const std::string name = path.filename().string();
    platform::log::print_line(fixed_texts::kFindQueueFile + p + " " + name);
    const std::string marker = marker_path(w.dirs, path);
    const auto earlier = w.earlier_attempts.extract(p);

    auto content = tool::GetFileContents(p);
    if (!content) {
        LOG_ERROR(fixed_texts::kReadQueueFileError, p, content.error().message);
    } else {
        platform::log::print_line("request: " + std::to_string(pass.jobs) + " " + name + " " +
                                  platform::log::outside_text(*content));
        auto param = structs::DecodeMinioParam(*content);
        if (!param) {
            LOG_ERROR(fixed_texts::kJsonDecodeDbContentError, param.error().message);
        } else {
            ++pass.jobs;
            if (!acquire_slot(w)) {
                return; // stopping: the file (and any marker) stays for the next start
            }
            // The file stays until the job ends; the marker tells the next start, should the
            // process die first, that this job did not finish.
            const std::int64_t attempt = earlier ? earlier.mapped() + 1 : 1;
            if (auto ok = write_marker(w.dirs, marker, attempt); !ok) {
                LOG_ERROR("Mark queue file error:{}", ok.error().message);
            }
            start_job(w, p, marker, std::move(*param), std::move(*content));
            return;
        }
    }

    // Unreadable or undecodable: no job, the file goes now.
    if (remove_queue_file(w, p) && earlier) {
        remove_marker(marker);
    }
}

void walk(Worker& w, const fs::path& dir, PassState& pass) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().string() < b.filename().string();
    });
    for (const auto& entry : entries) {
        if (w.stopping.load()) {
            return;
        }
        // Checked before the file's state: a job removes its file before it leaves `running`.
        if (skipped(w, entry.string())) {
            continue;
        }
        std::error_code st_ec;
        auto st = fs::symlink_status(entry, st_ec);
        if (st_ec) {
            continue; // vanished since the listing
        }
        if (fs::is_directory(st)) {
            walk(w, entry, pass);
        } else {
            process_queue_file(w, entry, pass);
        }
    }
}

} // namespace

int walk_queue(Worker& w) {
    PassState pass;
    walk(w, w.dirs.queue, pass);
    return pass.jobs;
}

} // namespace service
