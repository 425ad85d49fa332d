#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/http_client/url_text.h"
#include "platform/http_server/message.h"

namespace service {
struct Settings;
class CacheStore;
class ProxyParts;
} // namespace service

namespace controllers {

// Whether a sniffed Content-Type may go out as it is on a proxy reply: pictures and videos
// that run no script. Every other body goes out as application/octet-stream in a sandbox.
bool passive_media_type(std::string_view type);

// `text` without every "/" at its start and its end.
std::string_view trim_slashes(std::string_view text);

// The width an action asks for: split at "_", the second piece when there are two or more,
// else the whole action, read as a signed decimal; 0 when that fails. "w_200" gives 200.
std::int64_t proxy_width(std::string_view action);

// `domain` followed by `trimmed`, refused when the result would reach another scheme, host or
// port than `domain` names (a "@" or a domain without its final "/" can do that), or name a
// host at all when `domain` names none. `domain_url`: `domain` parsed (the settings hold it),
// nothing when it names no host.
platform::Result<std::string>
upstream_url(std::string_view domain,
             const std::optional<platform::http_client::UrlParts>& domain_url,
             std::string_view trimmed);

// The reply to a request whose trimmed request text starts with the proxy prefix: the picture
// or video still of the upstream URL through the cache of `parts` with three caching headers, or
// 500 with the error's text as text/plain. Every reply carries "X-Content-Type-Options: nosniff"; a
// body whose sniffed type is no passive_media_type goes out as application/octet-stream with
// "Content-Security-Policy: sandbox".
platform::http::Response proxy_reply(const service::Settings& settings, service::ProxyParts& parts,
                                     const platform::http::Request& request,
                                     std::string_view trimmed);

// The same reply when it is a fresh cache hit of at most `max_bytes`, worked out without
// blocking or waiting (for the server's I/O thread); nothing otherwise, and then proxy_reply
// decides. Only for requests whose form values come from the query.
std::optional<platform::http::Response> proxy_cached_reply(const service::Settings& settings,
                                                           service::CacheStore& store,
                                                           const platform::http::Request& request,
                                                           std::size_t max_bytes);

// The cache files, as paths under the cache root, that a proxy request path ("/img/a.jpg?_act=
// w_200", as a client sends it) is answered from: its variant in the picture's own format and in
// every enabled one, or its still. None for a path outside the proxy prefix or one whose
// upstream URL is refused.
std::vector<std::string> proxy_request_files(const service::Settings& settings,
                                             std::string_view request_path);

} // namespace controllers
