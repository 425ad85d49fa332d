/*
 * Answers cache hits from file metadata alone. fresh_cache_file() finds and judges the file, and
 * its result is later handed to note_state_hit(), which reopens the file by path to mark it as
 * used and then counts and logs the hit.
 */
#include "service/cache_state.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include "fixed_texts.h"
#include "platform/core/clock.h"
#include "platform/log/logger.h"
#include "service/proxy_cache.h"
#include "service/service_metrics.h"
#include "tool/util.h"

namespace service {

std::optional<CacheFileState> fresh_cache_file(std::int64_t days, const std::string& url,
                                               const std::string& suffix) {
    if (days <= 0) {
        return std::nullopt;
    }
    const std::string key = cache_key(url);
    CacheFileState state;
    state.dir = cache_dir_for(tool::GetRootPath(), key);
    state.path = state.dir + "/" + key + suffix;
    // From the cache root, no link followed on the way nor at the name.
    auto fd = open_cache_file(state.path, O_PATH);
    struct stat st {};
    // An O_PATH descriptor is enough for fstat and opens no contents, so a FIFO at the name cannot
    // block before S_ISREG turns it away.
    if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    const auto now = std::chrono::floor<std::chrono::seconds>(platform::system_clock().now());
    if (!cache_fresh(now.time_since_epoch().count(), st.st_mtim.tv_sec, days)) {
        return std::nullopt;
    }
    state.modified_seconds = st.st_mtim.tv_sec;
    state.modified_nanoseconds = st.st_mtim.tv_nsec;
    state.size = static_cast<std::uint64_t>(st.st_size);
    state.inode = static_cast<std::uint64_t>(st.st_ino);
    state.accessed_ns =
        static_cast<std::int64_t>(st.st_atim.tv_sec) * 1'000'000'000 + st.st_atim.tv_nsec;
    return state;
}

void note_state_hit(const CacheFileState& state) {
    if (const auto now = cache_use_time(state.accessed_ns)) {
        // UTIME_OMIT leaves the modification time alone, since freshness is judged by it.
        const timespec times[2] = {*now, {0, UTIME_OMIT}};
        // futimens does not accept an O_PATH descriptor, hence a real open. If it fails, only the
        // access time is skipped.
        if (auto fd = open_cache_file(state.path, O_RDONLY | O_NONBLOCK | O_NOCTTY)) {
            static_cast<void>(::futimens(fd->get(), times));
        }
    }
    service_metrics().cache_hits.inc();
    LOG_INFO_NOWAIT(fixed_texts::kHitCacheFile, state.dir);
}

} // namespace service
