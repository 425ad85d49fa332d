/*
 * Describes a picture as a small JSON object. One run of the picture pipeline decodes the bytes to
 * raw RGBA of at most kInfoSide a side, turned upright, and the ThumbHash is computed from those
 * pixels. The other values come from the pipeline's report on the source, the given orientation
 * and the length of the input. A failure of either step is logged with the URL and returned, so no
 * partial JSON leaves here.
 */
#include "service/proxy/picture_info.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>

#include "fixed_texts.h"
#include "platform/image/runtime.h"
#include "platform/json_writer/writer.h"
#include "platform/log/logger.h"
#include "platform/thumbhash/thumbhash.h"
#include "service/image_work.h"
#include "service/proxy/transform_job.h"
#include "service/settings.h"
#include "service/thumbs/orientation.h"

namespace service {

namespace {

namespace image = platform::image;

// As long as a proxy picture waits for its turn: the client waits too.
constexpr auto kAdmissionWait = std::chrono::seconds(30);

// `stored` shrunk to fit kInfoSide on both sides, never enlarged.
image::Size info_size(image::Size stored) {
    // The smallest ratio wins, so both sides fit: 4000x3000 gives min(1, 0.025, 0.033) = 0.025,
    // thus 100x75. The 1.0 keeps a 40x30 picture at its size.
    const double scale =
        std::min({1.0, static_cast<double>(kInfoSide) / static_cast<double>(stored.width),
                  static_cast<double>(kInfoSide) / static_cast<double>(stored.height)});
    // The lower bound matters for thin strips: 5000x10 scales by 0.02, its height of 0.2 rounds to
    // 0 and is raised to 1.
    return {std::clamp<std::int64_t>(std::llround(static_cast<double>(stored.width) * scale), 1,
                                     kInfoSide),
            std::clamp<std::int64_t>(std::llround(static_cast<double>(stored.height) * scale), 1,
                                     kInfoSide)};
}

} // namespace

platform::Result<std::optional<std::string>>
picture_info(const Settings& settings, image::WorkGate& gate, std::string_view bytes,
             image::Format source, std::int64_t orientation, const std::string& url,
             const std::function<bool()>& cancelled) {
    image::PictureJob job;
    job.source = source;
    // A size is given even when nothing shrinks, because the code below reads made->bytes without
    // asking whether it holds pixels.
    job.target = [](image::Size stored) -> std::optional<image::Size> { return info_size(stored); };
    job.turn = orientation_turn(orientation);
    job.output = image::Output::Rgba;
    job.count_frames = true;
    job.max_source_pixels = settings.max_source_pixels;
    job.gate = &gate;
    job.deadline = image::WorkGate::Clock::now() + kAdmissionWait;
    job.cancelled = cancelled;
    auto made = image::make_picture(bytes, job);
    // Called before the result is looked at, so that it runs after a failed job too.
    image::finish_job();
    if (!made) {
        LOG_ERROR(fixed_texts::kDecodeFileError, platform::log::outside_text(url),
                  made.error().error.message);
        return tl::unexpected(made.error().error);
    }
    const std::string& rgba = *made->bytes;
    auto hash = platform::thumbhash::rgba_to_thumbhash(
        static_cast<int>(made->made.width), static_cast<int>(made->made.height),
        std::span(reinterpret_cast<const std::uint8_t*>(rgba.data()), rgba.size()));
    if (!hash) {
        LOG_ERROR(fixed_texts::kDecodeFileError, platform::log::outside_text(url),
                  hash.error().message);
        return tl::unexpected(hash.error());
    }
    // The stored size is the one before the turn, so the sides reported are those of the full
    // picture, not of the shrunk one: 4000x3000 with orientation 6 becomes 3000x4000.
    const image::Size upright = upright_size(made->stored, orientation);
    platform::json::Writer json;
    // An orientation outside 1 to 8, such as the 0 of a picture without EXIF data, is written as
    // 1, which means upright already.
    json.begin_object()
        .key("width")
        .int64(upright.width)
        .key("height")
        .int64(upright.height)
        .key("format")
        .string(made->format)
        .key("orientation")
        .int64(orientation >= 1 && orientation <= 8 ? orientation : 1)
        .key("frames")
        .int64(made->frames)
        .key("has_alpha")
        .boolean(made->has_alpha)
        .key("bytes")
        .int64(static_cast<std::int64_t>(bytes.size()))
        .key("thumbhash")
        .bytes(std::string_view(reinterpret_cast<const char*>(hash->data()), hash->size()))
        .end_object();
    // Always holds a value; the optional matches the result type of the proxy's scaling function,
    // so that load_file can choose between the two in one expression.
    return std::optional<std::string>(std::move(json).take());
}

} // namespace service
