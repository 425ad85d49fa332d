#pragma once

// The transformation a proxy request asks for in its action field when proxy_transforms is on:
// a comma-separated list of parameters ("c_fill,g_auto,w_300,h_300,q_70,f_webp"), read into one
// value and written back in one fixed order, so that two spellings of the same request share
// one cache file and one fetch.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace service {

// How the picture meets the box w x h (of the upright picture).
enum class FitMode {
    limit, // inside the box (either side may be absent), never enlarged
    fit,   // inside the box, enlarged when smaller
    fill,  // exactly the box: covered, the excess cut at the gravity
    pad,   // exactly the box: inside it, the rest painted with the background
    crop,  // the box cut at the gravity from the picture as it is, no scaling
    scale, // exactly the box, the aspect ratio ignored
};

// Where fill and crop cut (and pad places the picture); smart: libvips's attention strategy.
enum class Gravity {
    center,
    north,
    south,
    east,
    west,
    north_east,
    north_west,
    south_east,
    south_west,
    smart,
};

// The output format asked for: the default rule, one format, or the Accept negotiation.
enum class FormatChoice { standard, jpg, png, webp, avif, negotiate };

inline constexpr std::int64_t kMaxTransformSide = 8192;

struct Transform {
    std::int64_t width = 0;  // 0: not given
    std::int64_t height = 0; // 0: not given
    FitMode mode = FitMode::limit;
    Gravity gravity = Gravity::center;
    int quality = 0; // 0: the format's configured quality
    FormatChoice format = FormatChoice::standard;
    int dpr_tenths = 10;                     // the device pixel ratio times ten (10 to 40)
    std::optional<std::uint32_t> background; // 0xRRGGBB, for pad
    // "info": no picture but what the picture is (its upright size, format, frames, alpha and
    // ThumbHash) as JSON; the action is that word alone.
    bool info = false;

    friend bool operator==(const Transform&, const Transform&) = default;
};

// The action's parameters, or the word "info" alone. An unknown, repeated, malformed or
// out-of-range one is an error whose message is the reply's text: `bad action parameter "zz_1"`.
platform::Result<Transform> parse_transform(std::string_view action);

// The action in canonical form ("info" for info): the parameters given, in the order c, g, w, h,
// dpr, q, f, b, each written the one way the parser reads it back ("dpr_2", "dpr_1.5").
std::string canonical_action(const Transform& transform);

// The width and height after the device pixel ratio (the box the picture is made for).
std::int64_t scaled_side(std::int64_t side, int dpr_tenths);

} // namespace service
