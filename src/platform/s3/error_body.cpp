/*
 * Pulls the code and message out of an S3 error reply by plain text search, without an XML parser.
 * It is lenient: a body that is empty, cut short or not XML gives empty strings instead of a
 * failure. The client then reports the bare HTTP status and lets that alone decide about a retry.
 */
#include "platform/s3/error_body.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace platform::s3 {

namespace {

// The five predefined XML entities; S3 error texts use no others.
std::string unescape(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, char>, 5> kEntities{
        {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}}};
    std::string out;
    out.reserve(text.size());
    // One pass, and replaced text is not read again, so "&amp;lt;" becomes "&lt;" and not "<". An
    // "&" that starts no known entity is copied as it stands.
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& [entity, c] : kEntities) {
                if (text.substr(i, entity.size()) == entity) {
                    out.push_back(c);
                    i += entity.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) {
            out.push_back(text[i++]);
        }
    }
    return out;
}

// The text of the first <tag>...</tag> inside <Error>.
std::string element(std::string_view xml, std::string_view tag) {
    auto root = xml.find("<Error>");
    if (root == std::string_view::npos) {
        return {};
    }
    const std::string open = fmt::format("<{}>", tag);
    const std::string close = fmt::format("</{}>", tag);
    // Searching from the root on keeps a tag that stands before <Error> from being taken.
    auto begin = xml.find(open, root);
    if (begin == std::string_view::npos) {
        return {};
    }
    begin += open.size();
    auto end = xml.find(close, begin);
    if (end == std::string_view::npos) {
        return {};
    }
    return unescape(xml.substr(begin, end - begin));
}

} // namespace

ErrorBody parse_error_body(std::string_view xml) {
    return {element(xml, "Code"), element(xml, "Message")};
}

} // namespace platform::s3
