#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::s3 {

using Sha256 = std::array<std::uint8_t, 32>;

// SHA-256 of `data`, as raw bytes and as lower-case hex.
Sha256 sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

// HMAC-SHA256 of `data` under `key` (raw bytes).
Sha256 hmac_sha256(std::string_view key, std::string_view data);

// Lower-case hex of raw bytes.
std::string to_hex(const Sha256& bytes);

} // namespace platform::s3
