#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace tool {

// The directory of the running executable with its trailing "/", or empty text when the
// executable's path cannot be read.
std::string GetRootPath();
// The root path of an executable path: everything up to and including its last "/".
std::string root_path_of(std::string_view exe_path);

// Joins path pieces by the platform's rules: one "/" between them, "." and ".." resolved,
// doubled separators removed.
std::string join_path(std::string_view base, std::string_view name);

// <root>/logs/glimmerbox.log; the logs directory is created if needed.
std::string GetLogPath();

// Makes the directory and its missing parents when it is not a directory yet.
platform::Status CheckDir(const std::string& path);

// Whether the path exists (file or directory). A failed lookup other than "not found" is an error.
platform::Result<bool> FileExists(const std::string& path);

platform::Result<std::string> GetFileContents(const std::string& path);

// Writes the whole new content, creating or truncating the file.
platform::Status PutFileContents(const std::string& path, std::string_view content);

} // namespace tool
