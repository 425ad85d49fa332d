#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/core/sizes.h"
#include "platform/http_client/http_client.h"
#include "platform/image/picture.h"
#include "platform/image/pipeline.h"
#include "platform/image/work_gate.h"

namespace service {

struct Settings;

// Limits of the picture work shared by thumbnails and the image proxy, from the settings.
struct ImageLimits {
    // Downloads larger than this are refused (max_source_bytes, default 256 MiB).
    std::size_t max_source_bytes = 256 * platform::kMiB;
    // Pictures with more pixels are refused before decoding (max_source_pixels).
    std::uint64_t max_source_pixels = 268402689;
};
ImageLimits image_limits(const Settings& settings);

// How a source picture is downloaded: its body bounded by max_source_bytes and received into
// one of the general client's kept buffers, redirects kept to the first URL's origin (it was
// signed or checked for that origin), the whole exchange within `time_limit`.
platform::http_client::GetOptions picture_download(const Settings& settings,
                                                   std::chrono::milliseconds time_limit);

// Decoding, resampling and encoding run at most `image_threads` at once in the whole process
// (default: the machine's cores), whatever number of jobs and requests want to: the CPU is the
// bound, and more at once would only hold more decoded pictures in memory.
int image_threads(const Settings& settings);

// The admission to picture work of one service run, shared by thumbnails, enrichment and the
// proxy: `image_threads` slots and the `image_memory_mb` budget. The service context makes it
// at start and hands it to whatever makes pictures.
std::shared_ptr<platform::image::WorkGate> make_image_gate(const Settings& settings);

// Logs a picture job's failure with the line of the stage it stopped at, naming the picture
// `name` (already fit for the log): a job refused admission reads as a decode failure.
void log_picture_failure(const platform::image::PipelineError& failure, std::string_view name);

// Holds one slot of picture work for its lifetime (work that is not a picture pipeline, such as
// a video frame capture).
class ImageWorkSlot {
public:
    explicit ImageWorkSlot(platform::image::WorkGate& gate);
    ~ImageWorkSlot();
    ImageWorkSlot(const ImageWorkSlot&) = delete;
    ImageWorkSlot& operator=(const ImageWorkSlot&) = delete;

private:
    platform::image::WorkGate::Pass pass_;
};

} // namespace service
