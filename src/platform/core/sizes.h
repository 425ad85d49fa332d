#pragma once

#include <cstddef>

namespace platform {

// Byte sizes, so that limits read as "256 * kMiB" and are computed in std::size_t.
inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;

} // namespace platform
