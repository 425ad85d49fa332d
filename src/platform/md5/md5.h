#pragma once

#include <string>
#include <string_view>

namespace platform::md5 {

// The MD5 digest (RFC 1321) of `data` as 32 lower-case hexadecimal digits. Used for names
// (cache keys, per-install file names), never for security.
std::string md5_hex(std::string_view data);

} // namespace platform::md5
