#pragma once

// What a proxied picture is, for frontends that lay a page out before the picture arrives:
// its upright size, format, frames, alpha, byte count and a ThumbHash placeholder, as JSON.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/image/pipeline.h"

namespace service {

struct Settings;

// The largest side of the picture the ThumbHash is made from (the algorithm's bound): the source
// is decoded no larger than needed for it, shrunk on load where the format can.
inline constexpr std::int64_t kInfoSide = 100;

// {"width":W,"height":H,"format":"jpeg","orientation":6,"frames":1,"has_alpha":false,
//  "bytes":N,"thumbhash":"<base64>"} of `bytes` (checked to be `source`, EXIF `orientation`),
// its sides upright. Through the picture work's `gate` like any picture; logs its failures as
// the proxy's picture work does. The result is never empty.
platform::Result<std::optional<std::string>>
picture_info(const Settings& settings, platform::image::WorkGate& gate, std::string_view bytes,
             platform::image::Format source, std::int64_t orientation, const std::string& url,
             const std::function<bool()>& cancelled);

} // namespace service
