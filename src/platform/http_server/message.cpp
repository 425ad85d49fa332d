#include "platform/http_server/message.h"

#include <algorithm>

#include <boost/algorithm/string/predicate.hpp>

namespace platform::http {

void Headers::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
    remove(name);
    add(std::move(name), std::move(value));
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
        if (boost::algorithm::iequals(n, name)) {
            return std::string_view(v);
        }
    }
    return std::nullopt;
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return boost::algorithm::iequals(f.first, name); });
}

void FormValues::add(std::string name, std::string value) {
    values_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> FormValues::first(std::string_view name) const {
    for (const auto& [n, v] : values_) {
        if (n == name) {
            return std::string_view(v);
        }
    }
    return std::nullopt;
}

} // namespace platform::http
