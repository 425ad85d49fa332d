#pragma once

// Pictures whose header promises far more than their bytes: what a hostile upload looks like.

#include <cstdint>
#include <string>

namespace testsupport {

// A PNG of side x side 16-bit grey pixels, all 0, whole and valid (IHDR, deflated IDAT, IEND):
// a few hundred kilobytes that decode to side² x 2 bytes.
std::string png_bomb(std::uint32_t side);

// A GIF89a with a logical screen of width x height and one 1 x 1 frame at its corner, ended by
// its trailer unless `trailer` is false.
std::string gif_on_screen(std::uint16_t width, std::uint16_t height, bool trailer = true);

} // namespace testsupport
