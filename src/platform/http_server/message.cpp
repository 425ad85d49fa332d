#include "platform/http_server/message.h"

#include <algorithm>

#include "platform/core/sizes.h"

namespace platform::http {

namespace {

// Header names are ASCII tokens: compared without a locale, which would cost a facet lookup per
// character and a shared reference count per call on every thread.
bool same_name(std::string_view a, std::string_view b) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c | 0x20 : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [&](unsigned char x, unsigned char y) { return lower(x) == lower(y); });
}

} // namespace

void Headers::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
    remove(name);
    add(std::move(name), std::move(value));
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
        if (same_name(n, name)) {
            return std::string_view(v);
        }
    }
    return std::nullopt;
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return same_name(f.first, name); });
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

void Request::clear() {
    // Keep-alive requests reuse the texts' room; a body beyond this is not kept for the next.
    constexpr std::size_t kKeptBodyRoom = 64 * platform::kKiB;
    method.clear();
    target.clear();
    path.clear();
    raw_query.clear();
    headers.clear();
    client_address.clear();
    form.clear();
    if (body.capacity() > kKeptBodyRoom) {
        std::string().swap(body);
    } else {
        body.clear();
    }
    body_truncated = false;
    client_gone.reset();
}

} // namespace platform::http
