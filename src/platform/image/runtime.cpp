#include "platform/image/runtime.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <vips/vips.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#if VIPS_MAJOR_VERSION == 8 && VIPS_MINOR_VERSION < 15
#include <vips/vector.h>
#endif

#include "platform/log/logger.h"

namespace platform::image {

namespace {

#ifdef __GLIBC__
// Every picture's pipeline allocates and frees some megabytes of pixel buffers in blocks of a
// few hundred kilobytes. With glibc's defaults they are mapped fresh or handed back to the
// kernel at every picture and fault in again, zeroed, for the next: a third of a PNG
// thumbnail's CPU time. Blocks up to 2 MiB come from the heap, and up to 32 MiB of free heap
// top is kept per arena; whole decoded pictures are larger and still go back at once.
constexpr int kHeapBlockMax = 1 << 20;
constexpr int kKeptHeapTop = 16 << 20;

// Each arena keeps its own free top: glibc's default of eight arenas per core let the kept
// memory grow with every thread that ever decoded (measured: 254 MB against 186 MB after six
// minutes of mixed proxy load, at the same throughput).
constexpr int kArenasPerCore = 2;

void keep_pixel_buffers_in_heap() {
    mallopt(M_MMAP_THRESHOLD, kHeapBlockMax);
    mallopt(M_TRIM_THRESHOLD, kKeptHeapTop);
    mallopt(M_ARENA_MAX,
            kArenasPerCore * static_cast<int>(std::max(1U, std::thread::hardware_concurrency())));
}
#else
void keep_pixel_buffers_in_heap() {}
#endif

#if VIPS_MAJOR_VERSION > 8 ||                                                                      \
    (VIPS_MAJOR_VERSION == 8 &&                                                                    \
     (VIPS_MINOR_VERSION > 15 || (VIPS_MINOR_VERSION == 15 && VIPS_MICRO_VERSION >= 5)))
// libvips runs every pipeline's tasks (its workers, and a save's two write-behind threads) on
// one shared set of threads, and by default retires a thread after 15 s idle. A task handed to
// an idle thread in the instant it retires stays queued with no thread to run it: the picture
// that waits on it never finishes (a save stuck in vips_threadpool_run after a pause of just
// over 15 s; it runs on only when some other picture starts). A fixed set of threads never
// retires; a task queued behind busy ones waits for the next free one. The set is twice what
// parallel_jobs pictures at once can use: more saves at once than half the set could fill it
// with write-behind threads that wait on queued workers. The operator's VIPS_MAX_THREADS stands.
constexpr int kWriteBehindThreads = 2;
constexpr int kFewestLibraryThreads = 16;

void keep_library_threads(const RuntimeSettings& settings) {
    if (std::getenv("VIPS_MAX_THREADS") != nullptr) {
        return;
    }
    const int jobs = std::max(1, settings.parallel_jobs);
    const int per_job = threads_per_job(jobs, settings.cores) + kWriteBehindThreads;
    const int threads = std::max(kFewestLibraryThreads, 2 * jobs * per_job);
    // Read once, by the library's start just below.
    setenv("VIPS_MAX_THREADS", std::to_string(threads).c_str(), 0);
}
#else
// Before 8.15.5 an idle thread retires after 15 s whether the set is fixed or not, and a task
// handed to it in that instant is lost: nothing set here avoids it.
void keep_library_threads(const RuntimeSettings& /*settings*/) {}
#endif

// libvips reports through GLib's logging under the domain "VIPS"; those lines go to our log.
void forward_vips_message(const gchar* /*domain*/, GLogLevelFlags level, const gchar* message,
                          gpointer /*data*/) {
    std::string_view text = message != nullptr ? message : "";
    while (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) {
        LOG_ERROR("libvips: {}", text);
    } else if ((level & G_LOG_LEVEL_WARNING) != 0) {
        GB_LOG_AT(::platform::log::Level::Warning, "libvips: {}", text);
    } else {
        GB_LOG_AT(::platform::log::Level::Debug, "libvips: {}", text);
    }
}

} // namespace

int threads_per_job(int parallel_jobs, unsigned cores) {
    if (cores == 0) {
        cores = std::max(1U, std::thread::hardware_concurrency());
    }
    return std::max(1, static_cast<int>(cores) / std::max(1, parallel_jobs));
}

Status init(const RuntimeSettings& settings) {
    static std::once_flag once;
    static Status outcome;
    std::call_once(once, [&] {
        keep_pixel_buffers_in_heap();
        keep_library_threads(settings);
        if (VIPS_INIT("glimmerbox") != 0) {
            outcome = fail(std::string("image library start failed: ") + vips_error_buffer());
            vips_error_clear();
            return;
        }
        // Its debug and info chatter (a line per finished thread pool) stays with GLib's default
        // handler, which shows it only when G_MESSAGES_DEBUG asks for it.
        g_log_set_handler("VIPS",
                          static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL |
                                                      G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                                      G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                          forward_vips_message, nullptr);
        // No operation cache: a picture's loads read the caller's bytes in place (blob_over),
        // and a cached load would keep a reader over them after make_picture has returned and
        // the caller has freed them. Pictures share nothing a cache could reuse.
        vips_cache_set_max(0);
        vips_block_untrusted_set(TRUE);
#if VIPS_MAJOR_VERSION == 8 && VIPS_MINOR_VERSION < 15
        // libvips before 8.15 compiles vector code at run time (orc), and frees it while other
        // threads compile or run theirs: concurrent resizes corrupt the heap. The plain loops
        // are as fast for what we do.
        vips_vector_set_enabled(FALSE);
#endif
        vips_concurrency_set(threads_per_job(settings.parallel_jobs, settings.cores));
    });
    return outcome;
}

void finish_job() {
    vips_error_clear();
    vips_thread_shutdown();
}

std::size_t tracked_memory() {
    return vips_tracked_get_mem();
}

} // namespace platform::image
