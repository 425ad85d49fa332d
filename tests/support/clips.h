#pragma once

#include <string>

namespace testsupport {

// A 20-frame 64x48 clip made by the real ffmpeg, its index first so it plays from a plain GET.
std::string mp4_clip();

} // namespace testsupport
