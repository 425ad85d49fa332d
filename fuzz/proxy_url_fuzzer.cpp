// The proxy's upstream URL and cache key, from the request target a client sends. The first
// byte picks the configured proxy_domain (the last choice takes the input's first line as the
// domain); the rest is the request target. Checks: an upstream URL that libcurl would fetch
// reaches exactly the configured scheme, host and port (read by libcurl as its easy interface
// reads a URL, independently of the code under test), nothing is fetched when the domain names
// no host, and the cache file of any URL lies under the cache root.
#include <curl/curl.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "controllers/index_controller.h"
#include "controllers/proxy_request.h"
#include "fuzz_check.h"
#include "platform/core/text.h"
#include "platform/http_client/url_text.h"
#include "service/cache/cache_store.h"

namespace {

constexpr std::array<std::string_view, 7> kDomains = {
    "http://127.0.0.1:9000/",       "https://cdn.example.com/media/", "http://[::1]:8080/pics/",
    "http://example.com",           "http://user:pw@files.example/",  "",
    "HTTP://Upper.Example:80/a/b/",
};

struct Where {
    std::string scheme, host, port, zone;
    bool operator==(const Where&) const = default;
};

std::string part(CURLU* url, CURLUPart which, unsigned flags) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) {
        return {};
    }
    std::string out = platform::ascii_lower(text);
    curl_free(text);
    return out;
}

// Where the easy interface would connect for `url`: it guesses a missing scheme.
std::optional<Where> where_curl_goes(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(),
                     CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) !=
        CURLUE_OK) {
        return std::nullopt;
    }
    return Where{part(handle.get(), CURLUPART_SCHEME, 0), part(handle.get(), CURLUPART_HOST, 0),
                 part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT),
                 part(handle.get(), CURLUPART_ZONEID, 0)};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    auto rest = fuzz::as_text(data + 1, size - 1);
    std::string_view domain;
    if (data[0] % (kDomains.size() + 1) < kDomains.size()) {
        domain = kDomains[data[0] % (kDomains.size() + 1)];
    } else {
        const auto lines = fuzz::split(rest, '\n', 2);
        domain = lines.front();
        rest = lines.size() > 1 ? lines[1] : std::string_view();
    }

    platform::http::Request request;
    request.target = std::string(rest);
    const std::string text = controllers::request_text(request);
    const std::string_view trimmed = controllers::trim_slashes(text);
    FUZZ_CHECK(!trimmed.starts_with('/') && !trimmed.ends_with('/'));
    (void)controllers::proxy_width(trimmed);

    const auto configured = platform::http_client::parse_url(domain);
    const auto url = controllers::upstream_url(
        domain, configured ? std::optional(*configured) : std::nullopt, trimmed);
    if (!url) {
        return 0;
    }
    FUZZ_CHECK(url->starts_with(domain));
    const auto fetched = platform::http_client::parse_url(*url);
    if (!configured) {
        // The client refuses what its parser cannot read: nothing is fetched.
        FUZZ_CHECK(!fetched);
    } else if (fetched) {
        const auto goes = where_curl_goes(*url);
        FUZZ_CHECK(goes.has_value());
        FUZZ_CHECK(*goes == where_curl_goes(std::string(domain)));
    }

    const std::string key = service::cache_key(*url);
    FUZZ_CHECK(key.size() == 32 && key.find_first_not_of("0123456789abcdef") == std::string::npos);
    // Whatever the URL, its cache file is three plain names below the cache root.
    const std::string relative = service::cache_file_relative(*url, ".jpg");
    FUZZ_CHECK(relative == key.substr(0, 2) + "/" + key.substr(2, 2) + "/" + key + ".jpg");
    FUZZ_CHECK(relative.find("..") == std::string::npos);
    return 0;
}
