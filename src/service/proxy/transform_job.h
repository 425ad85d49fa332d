#pragma once

// A proxy transformation as picture work: the size to resize to (in the stored orientation,
// before the EXIF turn) and the cut or frame that follows the turn (in the upright one).

#include <cstdint>

#include "platform/image/pipeline.h"
#include "service/proxy/proxy_transform.h"

namespace service {

// The upright size of a picture stored as `stored` under EXIF `orientation` (5 to 8 lie on
// their side).
platform::image::Size upright_size(platform::image::Size stored, std::int64_t orientation);

// The resized upright size `t` asks of an upright picture of `upright`, before any cut or frame.
platform::image::Size transform_target(const Transform& t, platform::image::Size upright);

// Sets `job`'s target and framing for `t` on a picture stored under `orientation`. With
// `pass_through_unchanged` (nothing but the size asked), a picture that would keep its size
// and has no cut or frame gets no target: the caller passes its bytes on as they came.
void shape_job(platform::image::PictureJob& job, const Transform& t, std::int64_t orientation,
               bool pass_through_unchanged);

} // namespace service
