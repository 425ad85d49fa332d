#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"

namespace platform::views {

// Page templates: every file under the views directory, parsed once at start and named by its
// path relative to that directory ("index/index.html").
class Views {
public:
    // A missing directory gives an empty set; a template that does not parse is an error.
    static Result<Views> load(const std::filesystem::path& dir);

    // Renders with HTML-escaped values. A template that is not there is an error.
    Result<std::string> render(std::string_view name,
                               const std::vector<std::pair<std::string, std::string>>& data) const;

    bool has(std::string_view name) const;

private:
    struct Template;
    std::map<std::string, std::shared_ptr<const Template>, std::less<>> templates_;
};

} // namespace platform::views
