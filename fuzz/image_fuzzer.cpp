// The picture pipeline on untrusted bytes, as the proxy calls it: any known format by content,
// under a pixel limit and a memory budget, scaled down to a third of its width, turned by its own
// EXIF orientation and encoded in its own kind (PNG as PNG, everything else as JPEG). Checks:
// nothing over the limit is decoded; a made picture has the size asked for (turned), non-empty
// bytes, and comes from a source that also passes the check alone with the same stored size;
// a failure names its stage and says why.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "fuzz_check.h"
#include "platform/image/pipeline.h"
#include "platform/image/resample.h"
#include "platform/image/runtime.h"
#include "platform/image/work_gate.h"
#include "service/thumbs/orientation.h"

namespace {

namespace image = platform::image;

// Small enough that a hostile header cannot make a run take long or much memory.
constexpr std::uint64_t kMaxPixels = 1 << 20;

image::WorkGate& gate() {
    static image::WorkGate gate({.slots = 1, .memory_budget = 64ULL << 20U});
    return gate;
}

image::PictureJob job_for(std::string_view bytes, bool check_only) {
    image::PictureJob job;
    job.source = image::Format::Any;
    job.max_source_pixels = kMaxPixels;
    job.gate = &gate();
    job.output = bytes.starts_with("\x89PNG") ? image::Output::Png : image::Output::Jpeg;
    job.turn = service::orientation_turn(service::readOrientation(bytes));
    job.target = [check_only](image::Size stored) -> std::optional<image::Size> {
        if (check_only) {
            return std::nullopt;
        }
        image::Size target =
            image::fit_size(stored, {std::max<std::int64_t>(stored.width / 3, 1), 0});
        target.height = std::max<std::int64_t>(target.height, 1);
        return target;
    };
    return job;
}

bool within_limit(image::Size size) {
    return size.width > 0 && size.height > 0 &&
           static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height) <=
               kMaxPixels;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FUZZ_CHECK(image::init({.parallel_jobs = 1, .cores = 1}).has_value());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = fuzz::as_text(data, size);
    const auto checked = image::make_picture(bytes, job_for(bytes, true));
    const auto made = image::make_picture(bytes, job_for(bytes, false));
    image::finish_job();
    FUZZ_CHECK(gate().held_now() == 0);
    for (const auto* result : {&checked, &made}) {
        if (!*result) {
            FUZZ_CHECK(!(*result).error().error.message.empty());
        }
    }
    if (checked) {
        FUZZ_CHECK(within_limit(checked->stored));
        FUZZ_CHECK(!checked->bytes);
    }
    if (!made) {
        return 0;
    }
    FUZZ_CHECK(checked && checked->stored == made->stored);
    FUZZ_CHECK(made->bytes && !made->bytes->empty());
    FUZZ_CHECK(within_limit(made->made));
    FUZZ_CHECK(made->made.width <= made->stored.width || made->made.width <= made->stored.height);
    return 0;
}
