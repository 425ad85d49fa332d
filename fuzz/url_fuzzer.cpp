// Request targets: splitting, percent-decoding and the request text the proxy and the index
// page work from. Checks: decoding only shrinks and undoes any escaping of every byte; the
// request text escapes what a path must not carry and still decodes to the same path; the
// query is kept byte for byte.
#include <string>

#include "controllers/index_controller.h"
#include "fuzz_check.h"
#include "platform/core/text.h"
#include "platform/http_server/url_codec.h"

namespace {

std::string escape_all(std::string_view text, const char* hex) {
    std::string out;
    for (unsigned char c : text) {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

bool may_stay_in_path(unsigned char c) {
    return c > 0x20 && c < 0x7f &&
           std::string_view("\"#<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto target = fuzz::as_text(data, size);

    // Any bytes, escaped with either hex case, decode back to themselves by both rules.
    for (const char* hex : {"0123456789ABCDEF", "0123456789abcdef"}) {
        const std::string escaped = escape_all(target, hex);
        FUZZ_CHECK(platform::http::decode_path(escaped) == std::string(target));
        FUZZ_CHECK(platform::http::decode_query_component(escaped) == std::string(target));
    }

    const auto parts = platform::http::split_target(target);
    FUZZ_CHECK(target.ends_with(parts.raw_query));
    FUZZ_CHECK(parts.raw_path.find('?') == std::string_view::npos);
    const auto path = platform::http::decode_path(parts.raw_path);
    if (path) {
        FUZZ_CHECK(path->size() <= parts.raw_path.size());
    }
    if (const auto query = platform::http::decode_query_component(parts.raw_query)) {
        FUZZ_CHECK(query->size() <= parts.raw_query.size());
    }

    platform::http::Request request;
    request.target = std::string(target);
    const std::string text = controllers::request_text(request);
    const auto question = target.find('?');
    const std::string_view raw_path = target.substr(0, question);
    const std::string_view text_path = std::string_view(text).substr(0, text.find('?'));
    for (unsigned char c : text_path) {
        FUZZ_CHECK(may_stay_in_path(c) || c == '%');
    }
    if (question != std::string_view::npos) {
        FUZZ_CHECK(text.ends_with(target.substr(question)));
    } else {
        FUZZ_CHECK(text_path.size() == text.size());
    }
    if (const auto raw_decoded = platform::http::decode_path(raw_path)) {
        FUZZ_CHECK(platform::http::decode_path(text_path) == raw_decoded);
    }
    return 0;
}
