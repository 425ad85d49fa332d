#include "platform/s3/endpoint.h"

#include "platform/core/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "platform/core/c_handle.h"
#include "platform/http_client/curl_handles.h"

namespace platform::s3 {

namespace {

using platform::http_client::url_part;

using platform::http_client::UrlHandle;

} // namespace

std::string Endpoint::origin() const {
    return fmt::format("{}://{}:{}", scheme, host, port);
}

std::string Endpoint::host_header() const {
    return default_port() ? host : fmt::format("{}:{}", host, port);
}

Result<Endpoint> parse_endpoint(std::string_view text) {
    UrlHandle url(curl_url());
    if (!url) {
        return fail("out of memory");
    }
    // libcurl reads up to a terminating NUL, which a string_view does not promise.
    const std::string owned(text);
    // No scheme guessing: "host:9000" alone is not an endpoint.
    CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0);
    if (rc != CURLUE_OK) {
        return fail(fmt::format("invalid endpoint URL: {}", curl_url_strerror(rc)));
    }
    Endpoint ep;
    ep.scheme = platform::ascii_lower(url_part(url.get(), CURLUPART_SCHEME, 0));
    if (ep.scheme != "http" && ep.scheme != "https") {
        return fail("invalid endpoint URL: the scheme must be http or https");
    }
    ep.host = platform::ascii_lower(url_part(url.get(), CURLUPART_HOST, 0));
    if (ep.host.empty()) {
        return fail("invalid endpoint URL: no host");
    }
    // The flag makes libcurl supply 80 or 443 when the URL names no port.
    std::string port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    try {
        ep.port = std::stoi(port);
    } catch (const std::exception&) {
        return fail("invalid endpoint URL: bad port");
    }
    ep.base_path = url_part(url.get(), CURLUPART_PATH, 0);
    // Request paths are appended with their own leading "/", so a slash left here would be
    // doubled; a bare "/" becomes empty.
    while (!ep.base_path.empty() && ep.base_path.back() == '/') {
        ep.base_path.pop_back();
    }
    return ep;
}

} // namespace platform::s3
