#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace platform::s3 {

// The sections of one AWS shared credentials or config file: section header text (trimmed) to
// lower-cased keys and their values.
using Sections = std::map<std::string, std::map<std::string, std::string>, std::less<>>;

// Parses the INI text of a shared file. Lines are "[section]", "key = value", comments starting
// with "#" or ";", blank, or indented sub-settings below a key (kept out of the result). Anything
// else is an error that names the line number but never the line, which may hold a secret.
Result<Sections> parse_shared_file(std::string_view text);

// Reads and parses a shared file. A file that does not exist gives no sections.
Result<Sections> load_shared_file(const std::filesystem::path& path);

} // namespace platform::s3
