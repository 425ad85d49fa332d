#include "platform/http_client/url_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/core/text.h"
#include "platform/http_client/curl_handles.h"
#include "platform/http_client/http_client.h"

namespace platform::http_client {

namespace {

bool escaped_in_path(unsigned char c, PathText kind) {
    if (c <= 0x20 || c >= 0x7f) {
        return true;
    }
    switch (c) {
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
        return true;
    case '%':
        return kind == PathText::plain;
    default:
        return false;
    }
}

} // namespace

std::string escape_path(std::string_view text, PathText kind) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (escaped_in_path(c, kind)) {
            out += '%';
            out += kHexUpper[c >> 4];
            out += kHexUpper[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string url_for_log(std::string_view url) {
    std::string_view kept = url.substr(0, url.find_first_of("?#"));
    // A password in the authority is replaced, as the query is left out: both may be secrets.
    const std::size_t scheme_end = kept.find("://");
    if (scheme_end == std::string_view::npos) {
        return std::string(kept);
    }
    const std::size_t authority = scheme_end + 3;
    const std::size_t authority_end = std::min(kept.find('/', authority), kept.size());
    const std::size_t at = kept.rfind('@', authority_end - 1);
    if (at == std::string_view::npos || at < authority) {
        return std::string(kept);
    }
    const std::size_t colon = kept.find(':', authority);
    if (colon == std::string_view::npos || colon > at) {
        return std::string(kept);
    }
    return fmt::format("{}xxxxx{}", kept.substr(0, colon + 1), kept.substr(at));
}

Result<UrlParts> parse_url(std::string_view url) {
    UrlHandle handle(curl_url());
    if (!handle) {
        return fail("out of memory");
    }
    const std::string owned(url);
    CURLUcode rc =
        curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
        return fail(ErrorKind::no_reply, curl_url_strerror(rc), CURLE_URL_MALFORMAT);
    }
    UrlParts parts;
    parts.scheme = ascii_lower(url_part(handle.get(), CURLUPART_SCHEME, 0));
    parts.host = ascii_lower(url_part(handle.get(), CURLUPART_HOST, 0));
    parts.port = url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return parts;
}

Result<std::string> decoded_path_of(std::string_view url) {
    UrlHandle handle(curl_url());
    if (!handle) {
        return fail("out of memory");
    }
    const std::string owned(url);
    CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(),
                                CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
    char* raw = nullptr;
    if (rc == CURLUE_OK) {
        rc = curl_url_get(handle.get(), CURLUPART_PATH, &raw, CURLU_URLDECODE);
    }
    CurlText owned_path(raw);
    if (rc != CURLUE_OK || !owned_path) {
        return fail(ErrorKind::no_reply,
                    curl_url_strerror(rc == CURLUE_OK ? CURLUE_OUT_OF_MEMORY : rc),
                    CURLE_URL_MALFORMAT);
    }
    return std::string(owned_path.get());
}

Result<std::string> resolve_location(std::string_view base, std::string_view location) {
    UrlHandle handle(curl_url());
    if (!handle) {
        return fail("out of memory");
    }
    const std::string owned_base(base);
    const std::string owned_location(location);
    CURLUcode rc =
        curl_url_set(handle.get(), CURLUPART_URL, owned_base.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc == CURLUE_OK) {
        // As browsers do: blanks and bytes beyond ASCII in a Location are escaped, not refused.
        rc = curl_url_set(handle.get(), CURLUPART_URL, owned_location.c_str(),
                          CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
    }
    if (rc != CURLUE_OK) {
        return fail(ErrorKind::no_reply,
                    fmt::format("invalid redirect location: {}", curl_url_strerror(rc)),
                    CURLE_URL_MALFORMAT);
    }
    std::string target = url_part(handle.get(), CURLUPART_URL, 0);
    if (target.empty()) {
        return fail(ErrorKind::no_reply, "invalid redirect location", CURLE_URL_MALFORMAT);
    }
    return target;
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost") {
        return true;
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        const std::string address(host.substr(1, host.size() - 2));
        in6_addr v6{};
        return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
    }
    const std::string address(host);
    in_addr v4{};
    return inet_pton(AF_INET, address.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::string_view query_of(std::string_view url) {
    const std::size_t question = url.find('?');
    if (question == std::string_view::npos) {
        return {};
    }
    const std::string_view rest = url.substr(question + 1);
    return rest.substr(0, rest.find('#'));
}

} // namespace platform::http_client
