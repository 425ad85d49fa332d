/*
 * Resolves a program name to a path by walking a colon-separated list from left to right, testing
 * one candidate file per absolute directory.
 */
#include "platform/process/executable_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace platform::process {

namespace {

// The regular-file test matters because directories usually pass X_OK too.
bool executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

} // namespace

Result<std::string> find_executable(std::string_view name, std::string_view search_path) {
    if (name.empty()) {
        return fail_errno("exec: no program name given", ENOENT);
    }
    // Returned without any check, so a missing file shows up only when the caller tries to start
    // it.
    if (name.find('/') != std::string_view::npos) {
        return std::string(name);
    }
    while (!search_path.empty()) {
        const auto colon = search_path.find(':');
        const std::string_view dir = search_path.substr(0, colon);
        // For "/usr/bin:/bin" the colon is at 8, so 9 characters go and "/bin" remains; without a
        // colon everything goes and the loop ends.
        search_path.remove_prefix(colon == std::string_view::npos ? search_path.size() : colon + 1);
        // Only absolute entries: "", "." and "bin" would all mean the working directory or a
        // place below it.
        if (dir.empty() || dir.front() != '/') {
            continue;
        }
        std::string candidate(dir);
        if (candidate.back() != '/') {
            candidate += '/';
        }
        candidate += name;
        if (executable_file(candidate)) {
            return candidate;
        }
    }
    return fail_errno(fmt::format("exec: \"{}\": executable file not found in $PATH", name),
                      ENOENT);
}

Result<std::string> find_executable(std::string_view name) {
    const char* path = std::getenv("PATH");
    // A string_view must not be built from a null pointer.
    return find_executable(name, path != nullptr ? path : "");
}

} // namespace platform::process
