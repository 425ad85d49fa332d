/*
 * Turns the service settings into what picture work runs under: size limits, download options, a
 * thread count and a gate that admits jobs. The thread count becomes the gate's number of slots,
 * and the gate reports waiting and running work to two gauges. Pipeline failures are logged by the
 * stage they stopped at.
 */
#include "service/image_work.h"

#include <algorithm>
#include <thread>

#include "fixed_texts.h"
#include "platform/core/text.h"
#include "platform/image/runtime.h"
#include "platform/log/logger.h"
#include "service/service_metrics.h"
#include "service/settings.h"

namespace service {

void log_picture_failure(const platform::image::PipelineError& failure, std::string_view name) {
    const std::string& detail = failure.error.message;
    switch (failure.stage) {
    case platform::image::Stage::Resize:
        LOG_ERROR(fixed_texts::kResizeFileError, name, detail);
        return;
    case platform::image::Stage::Encode:
        LOG_ERROR(fixed_texts::kEncodeFileError, name, detail);
        return;
    case platform::image::Stage::Admit:
    case platform::image::Stage::Decode:
        LOG_ERROR(fixed_texts::kDecodeFileError, name, detail);
        return;
    }
}

platform::http_client::GetOptions picture_download(const Settings& settings,
                                                   std::chrono::milliseconds time_limit) {
    platform::http_client::GetOptions options;
    options.limits.max_body_bytes = settings.max_source_bytes;
    options.same_origin_only = true;
    options.time_limit = time_limit;
    options.pooled_body = true;
    return options;
}

ImageLimits image_limits(const Settings& settings) {
    return {.max_source_bytes = settings.max_source_bytes,
            .max_source_pixels = settings.max_source_pixels};
}

int image_threads(const Settings& settings) {
    if (settings.image_threads > 0) {
        return settings.image_threads;
    }
    // The standard lets hardware_concurrency return 0 when the count is unknown; the floor of 1
    // keeps the gate from getting no slots.
    return static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
}

std::shared_ptr<platform::image::WorkGate> make_image_gate(const Settings& settings) {
    platform::image::WorkGate::Settings gate;
    gate.slots = image_threads(settings);
    gate.memory_budget = settings.image_memory_bytes;
    // Only the sign of delta counts: each call moves the gauge by one step. The returned function
    // keeps a reference, so the gauge must outlive the gate.
    const auto count = [](const platform::metrics::Gauge& gauge) {
        return [&gauge](int delta) {
            if (delta > 0) {
                gauge.inc();
            } else {
                gauge.dec();
            }
        };
    };
    return std::make_shared<platform::image::WorkGate>(
        gate, platform::image::WorkGate::Observer{count(service_metrics().image_work_waiting),
                                                  count(service_metrics().image_work_running)});
}

ImageWorkSlot::ImageWorkSlot(platform::image::WorkGate& gate) : pass_(std::move(*gate.enter())) {}

// This body runs before pass_ is destroyed, so the buffers are released while the slot is still
// held.
ImageWorkSlot::~ImageWorkSlot() {
    // The library's per-thread buffers go with the work, whichever pool thread did it.
    platform::image::finish_job();
}

} // namespace service
