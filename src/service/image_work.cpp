#include "service/image_work.h"

#include <algorithm>
#include <thread>

#include "platform/config/config.h"
#include "platform/core/text.h"
#include "platform/image/runtime.h"
#include "service/service_metrics.h"

namespace service {

ImageLimits image_limits() {
    ImageLimits limits;
    if (auto bytes = platform::parse_decimal(platform::config::Get("max_source_bytes"));
        bytes && *bytes > 0) {
        limits.max_source_bytes = static_cast<std::size_t>(*bytes);
    }
    if (auto pixels = platform::parse_decimal(platform::config::Get("max_source_pixels"));
        pixels && *pixels > 0) {
        limits.max_source_pixels = static_cast<std::uint64_t>(*pixels);
    }
    return limits;
}

int image_threads() {
    // Read once: the slots are made once for the process.
    static const int count = [] {
        auto configured = platform::parse_decimal(platform::config::Get("image_threads"));
        if (configured && *configured > 0 && *configured <= 256) {
            return static_cast<int>(*configured);
        }
        return static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
    }();
    return count;
}

platform::image::WorkGate& image_gate() {
    static platform::image::WorkGate gate(
        [] {
            platform::image::WorkGate::Settings settings;
            settings.slots = image_threads();
            auto mb = platform::parse_decimal(platform::config::Get("image_memory_mb"));
            if (mb && *mb > 0 && *mb <= 1'048'576) {
                settings.memory_budget = static_cast<std::uint64_t>(*mb) << 20U;
            }
            return settings;
        }(),
        platform::image::WorkGate::Observer{[](int delta) {
                                                if (delta > 0) {
                                                    service_metrics().image_work_waiting.inc();
                                                } else {
                                                    service_metrics().image_work_waiting.dec();
                                                }
                                            },
                                            [](int delta) {
                                                if (delta > 0) {
                                                    service_metrics().image_work_running.inc();
                                                } else {
                                                    service_metrics().image_work_running.dec();
                                                }
                                            }});
    return gate;
}

ImageWorkSlot::ImageWorkSlot() : pass_(std::move(*image_gate().enter())) {}

ImageWorkSlot::~ImageWorkSlot() {
    // The library's per-thread buffers go with the work, whichever pool thread did it.
    platform::image::finish_job();
}

} // namespace service
