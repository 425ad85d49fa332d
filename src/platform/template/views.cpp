/*
 * Compiles the mustache templates below a directory once and renders them by name. load fills the
 * map and stops at the first template it cannot read or parse; after that has and render only look
 * names up, and render works on its own copy of a template.
 */
#include "platform/template/views.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <kainjow/mustache.hpp>

namespace platform::views {

// Defined here so that the header needs no mustache include.
struct Views::Template {
    kainjow::mustache::mustache compiled;
};

Result<Views> Views::load(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    Views views;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        return views;
    }
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) {
            continue;
        }
        // Binary mode keeps line endings as they are in the file.
        std::ifstream in(it->path(), std::ios::binary);
        if (!in) {
            return fail("open template " + it->path().string() + ": cannot read");
        }
        std::ostringstream text;
        text << in.rdbuf();
        auto tmpl = std::make_shared<Template>(Template{kainjow::mustache::mustache(text.str())});
        if (!tmpl->compiled.is_valid()) {
            return fail("parse template " + it->path().string() + ": " +
                        tmpl->compiled.error_message());
        }
        // generic_string gives forward slashes on every platform, so names passed to render do not
        // depend on it.
        views.templates_.emplace(fs::relative(it->path(), dir).generic_string(), std::move(tmpl));
    }
    if (ec) {
        return fail("read views " + dir.string() + ": " + ec.message());
    }
    return views;
}

bool Views::has(std::string_view name) const {
    return templates_.find(name) != templates_.end();
}

Result<std::string>
Views::render(std::string_view name,
              const std::vector<std::pair<std::string, std::string>>& data) const {
    auto it = templates_.find(name);
    if (it == templates_.end()) {
        return fail("template not found: " + std::string(name));
    }
    kainjow::mustache::data values;
    for (const auto& [key, value] : data) {
        values.set(key, value);
    }
    // A copy per render: the compiled template keeps render state and is shared by requests.
    kainjow::mustache::mustache tmpl = it->second->compiled;
    std::string out = tmpl.render(values);
    // Rendering can fail as well, and the error is then kept in this copy, not in the shared
    // template.
    if (!tmpl.is_valid()) {
        return fail("render template " + std::string(name) + ": " + tmpl.error_message());
    }
    return out;
}

} // namespace platform::views
