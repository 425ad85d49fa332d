#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/core/error.h"
#include "platform/image/picture.h"
#include "platform/image/pipeline.h"
#include "service/record_outcome.h"
#include "structs/minio_param.h"

namespace service {

struct Settings;

// Makes the thumbnail of one newly created object in the thumbnail bucket: pictures (.jpg,
// .jpeg, .png) scaled to the configured size by the shape of their stored pixels, turned upright
// and encoded again in their own format under the same key; videos (.mp4) as one still frame
// under the key with ".png" appended. Every outcome shows in the log; the value says whether a
// later try might succeed. The download is kept under <root_path>/tmp/<bucket> while it is
// worked on.
RecordOutcome ThumbImg(const Settings& settings, platform::image::WorkGate& gate,
                       const std::string& root_path, const structs::Records& record);

// What came of one record's thumbnail work, for callers that count it themselves.
enum class ThumbResult { made, removed, skipped, failed };

// ThumbImg and DelThumb that also say what came of the record in `result`.
RecordOutcome ThumbImg(const Settings& settings, platform::image::WorkGate& gate,
                       const std::string& root_path, const structs::Records& record,
                       ThumbResult& result);
RecordOutcome DelThumb(const Settings& settings, const structs::Records& record,
                       ThumbResult& result);

// A picture's thumbnail, encoded.
struct PictureThumbnail {
    std::string bytes;
    std::string content_type; // "image/jpeg" or "image/png"
};

// Where making a picture's thumbnail stopped (log_picture_failure gives each stage its line).
using ThumbnailFailure = platform::image::PipelineError;

// The picture part of ThumbImg, from downloaded bytes to the encoded thumbnail: decodes `bytes`
// as JPEG (".jpg", ".jpeg") or PNG (".png"), scales it to the configured size by the shape of
// its stored pixels, turns it by `orientation` (readOrientation's value) and encodes it in its
// own format, through the picture pipeline and its admission `gate`. Every failure is returned
// for the caller to log with the object's name.
tl::expected<PictureThumbnail, ThumbnailFailure>
thumbnail_bytes(const Settings& settings, platform::image::WorkGate& gate, std::string_view bytes,
                std::string_view extension, std::int64_t orientation);

// Deletes the thumbnail of a removed object (key, or key + ".png" for .mp4) from the thumbnail
// bucket. The outcome shows in the log; the value says whether a later try might succeed.
RecordOutcome DelThumb(const Settings& settings, const structs::Records& record);

// The object key a thumbnail is stored under for `key` with `extension` (lower case).
std::string thumb_key(std::string_view key, std::string_view extension);

// The size asked of the resampler for a picture stored `width` x `height`, with the configured
// sides: landscape pictures by height, the others by width (0 = follow the other side).
platform::image::Size thumb_asked_size(platform::image::Size stored,
                                       platform::image::Size configured);

} // namespace service
