#include "controllers/proxy_request.h"

#include "controllers/conditional.h"
#include "controllers/index_controller.h"
#include "controllers/proxy_variant.h"
#include "controllers/signed_request.h"
#include "platform/core/text.h"
#include "platform/http_client/http_client.h"
#include "platform/http_client/url_text.h"
#include "platform/http_server/form_parser.h"
#include "platform/http_server/server.h"
#include "platform/log/logger.h"
#include "service/cache/cache_store.h"
#include "service/proxy/proxy_fetch.h"
#include "service/proxy/proxy_parts.h"
#include "service/proxy/url_signature.h"
#include "service/settings.h"

namespace controllers {

namespace {

namespace http_client = platform::http_client;

void set_caching_headers(platform::http::Response& reply) {
    reply.headers.set("Access-Control-Allow-Origin", "*");
    reply.headers.set("Access-Control-Max-Age", "2592000");
    reply.headers.set("Cache-Control", "public, max-age=31536000");
}

platform::http::Response picture_reply(std::string bytes) {
    platform::http::Response reply;
    set_caching_headers(reply);
    // Whatever the upstream holds is served on our origin: only pictures and videos go out as
    // what they are; anything else (HTML, script, SVG) downloads as opaque bytes, in a sandbox.
    const std::string type = platform::http::sniff_content_type(bytes);
    if (passive_media_type(type)) {
        reply.headers.set("Content-Type", type);
    } else {
        reply.headers.set("Content-Type", "application/octet-stream");
        reply.headers.set("Content-Security-Policy", "sandbox");
    }
    reply.headers.set("X-Content-Type-Options", "nosniff");
    reply.body = std::move(bytes);
    return reply;
}

// The answer to a client that holds the version it asks about: the 200's caching headers and
// validators, no body.
platform::http::Response not_modified_reply(const Validators& validators) {
    platform::http::Response reply;
    reply.status = 304;
    set_caching_headers(reply);
    set_validators(reply, validators);
    return reply;
}

// A 304 worked out from the fresh cache file's state alone, the file unread, when the request's
// validators match it.
std::optional<platform::http::Response> unchanged_cache_file(service::CacheStore& store,
                                                             std::int64_t days,
                                                             const platform::http::Request& request,
                                                             const std::string& url,
                                                             const std::string& suffix) {
    if (!asks_conditionally(request)) {
        return std::nullopt;
    }
    auto state = store.fresh_state(days, url, suffix);
    if (!state) {
        return std::nullopt;
    }
    const Validators validators = validators_of(*state);
    if (!not_modified(request, validators)) {
        return std::nullopt;
    }
    store.note_state_hit(*state);
    return not_modified_reply(validators);
}

// A picture reply with its validators, or the 304 in its place when the client holds it. The
// validators are those of the cache file `state` when it holds these bytes (so that the next
// hit, known by its state alone, matches), else the bytes' own.
platform::http::Response validated(const platform::http::Request& request,
                                   platform::http::Response reply,
                                   const std::optional<service::CacheFileState>& state) {
    const Validators validators = state && state->size == reply.body.size()
                                      ? validators_of(*state)
                                      : validators_of(reply.body);
    if (not_modified(request, validators)) {
        return not_modified_reply(validators);
    }
    set_validators(reply, validators);
    return reply;
}

// The action the request's query names by itself, whatever a form body says.
std::string query_action(const platform::http::Request& request, const std::string& field) {
    platform::http::FormValues query;
    platform::http::parse_urlencoded(request.raw_query, query);
    return std::string(query.first(field).value_or(""));
}

// An action that cannot be read: refused before the cache is read or anything fetched.
platform::http::Response bad_action_reply(const std::string& text) {
    platform::http::Response reply;
    reply.status = 400;
    reply.headers.set("Content-Type", "text/plain; charset=utf-8");
    reply.headers.set("X-Content-Type-Options", "nosniff");
    reply.body = text;
    return reply;
}

platform::http::Response error_reply(const platform::Error& error) {
    // The text may be an upstream's error page: it is shown as text, never rendered.
    platform::http::Response reply;
    reply.status = 500;
    reply.headers.set("Content-Type", "text/plain; charset=utf-8");
    reply.headers.set("X-Content-Type-Options", "nosniff");
    reply.body = error.message;
    return reply;
}

} // namespace

bool passive_media_type(std::string_view type) {
    // SVG is an image that runs script.
    return (type.starts_with("image/") || type.starts_with("video/")) &&
           !type.starts_with("image/svg");
}

std::string_view trim_slashes(std::string_view text) {
    const auto first = text.find_first_not_of('/');
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of('/') - first + 1);
}

std::int64_t proxy_width(std::string_view action) {
    std::string_view number = action;
    if (const auto first = action.find('_'); first != std::string_view::npos) {
        const std::string_view rest = action.substr(first + 1);
        number = rest.substr(0, rest.find('_'));
    }
    return platform::parse_decimal(number).value_or(0);
}

platform::Result<std::string>
upstream_url(std::string_view domain,
             const std::optional<platform::http_client::UrlParts>& domain_url,
             std::string_view trimmed) {
    std::string url = std::string(domain) + std::string(trimmed);
    const auto asked = http_client::parse_url(url);
    if (domain_url ? asked && asked->origin() == domain_url->origin() : !asked) {
        return url;
    }
    const std::string shown = http_client::url_for_log(url);
    return platform::fail(
        domain_url ? "proxy: refused " + shown + ": it does not lie under proxy_domain's " +
                         domain_url->origin()
                   : "proxy: refused " + shown + ": proxy_domain names no host to fetch from");
}

platform::http::Response proxy_reply(const service::Settings& settings, service::ProxyParts& parts,
                                     const platform::http::Request& request,
                                     std::string_view trimmed) {
    auto checked = signed_request(trimmed, settings.proxy_sign_key);
    if (checked.refusal) {
        return std::move(*checked.refusal);
    }
    auto url = upstream_url(settings.proxy_domain, settings.proxy_domain_url, checked.text);
    if (!url) {
        LOG_ERROR("{}", platform::log::outside_text(url.error().message));
        return error_reply(url.error());
    }
    const std::string& field = settings.proxy_action_field_name;
    // A form body is not signed: under a key only the signed query names the action.
    const std::string action = checked.signing
                                   ? query_action(request, field)
                                   : std::string(request.form.first(field).value_or(""));
    // The cache is keyed by the URL: an action that the URL does not carry itself (a form
    // body's) gets its own result, which no other request may be answered with. With
    // proxy_widths set the URL is the variant's own, whoever names the action.
    const bool canonical = !settings.proxy_variants.widths.empty();
    const auto cache = canonical || action == query_action(request, field)
                           ? service::CacheUse::read_write
                           : service::CacheUse::bypass;
    const ProxyAsk ask = proxy_ask(settings, request, std::move(*url), action, field,
                                   cache == service::CacheUse::read_write);
    if (ask.refusal) {
        return bad_action_reply(*ask.refusal);
    }
    const std::string suffix = ask.still ? ".jpg" : std::string(service::format_suffix(ask.format));
    const bool conditional = settings.proxy_conditional;
    if (conditional && cache == service::CacheUse::read_write) {
        if (auto unchanged = unchanged_cache_file(parts.store(), settings.proxy_cache_times,
                                                  request, ask.url, suffix)) {
            // Only pictures the proxy made are cached.
            add_variant_headers(*unchanged, ask, !ask.still);
            return std::move(*unchanged);
        }
    }
    auto fetched = ask.still ? service::LoadVideoPic(settings, parts, ask.url, cache)
                             : service::LoadFileAs(
                                   settings, parts, ask.url, ask.width, ask.format, cache,
                                   [&request] { return request.cancelled(); },
                                   ask.transform ? &*ask.transform : nullptr);
    if (!fetched) {
        if (service::is_upstream_busy(fetched.error())) {
            // Too many fetches from the upstream at once, or too many large replies held: a
            // moment later may do.
            platform::http::Response busy;
            busy.status = 503;
            busy.headers.set("Retry-After", "1");
            busy.headers.set("Content-Type", "text/plain; charset=utf-8");
            busy.body = service::is_over_memory(fetched.error())
                            ? "the proxy holds as many replies as it may, try again later"
                            : "the upstream is busy, try again later";
            return busy;
        }
        return error_reply(fetched.error());
    }
    const bool made = fetched->made;
    platform::http::Response reply = picture_reply(std::move(fetched->bytes));
    // The body stays charged to the proxy's memory until it has been written.
    if (fetched->charge.bytes() > 0) {
        reply.held = std::make_shared<platform::MemoryCharge>(std::move(fetched->charge));
    }
    add_variant_headers(reply, ask, made);
    if (conditional) {
        return validated(
            request, std::move(reply),
            cache == service::CacheUse::read_write
                ? parts.store().fresh_state(settings.proxy_cache_times, ask.url, suffix)
                : std::nullopt);
    }
    return reply;
}

std::optional<platform::http::Response> proxy_cached_reply(const service::Settings& settings,
                                                           service::CacheStore& store,
                                                           const platform::http::Request& request,
                                                           std::size_t max_bytes) {
    const std::string text = request_text(request);
    const std::string_view trimmed = trim_slashes(text);
    const std::string& prefix = settings.proxy_prefix;
    if (prefix.empty() || !trimmed.starts_with(prefix)) {
        return std::nullopt;
    }
    auto checked = signed_request(trimmed, settings.proxy_sign_key);
    if (checked.refusal) {
        return std::move(checked.refusal);
    }
    // Only a URL that the miss path accepted (upstream_url) has a cache file: a hit finds its
    // key without parsing the URL again, and any other URL misses here and is checked there.
    std::string url = settings.proxy_domain;
    url += checked.text;
    // The cache key is the URL alone: a picture's width plays no part in a hit, but the
    // allowed widths and the Accept choose the variant's file.
    const std::string& field = settings.proxy_action_field_name;
    const ProxyAsk ask = proxy_ask(settings, request, std::move(url),
                                   request.form.first(field).value_or(""), field, true);
    if (ask.refusal) {
        return bad_action_reply(*ask.refusal);
    }
    const std::string suffix = ask.still ? ".jpg" : std::string(service::format_suffix(ask.format));
    const bool conditional = settings.proxy_conditional;
    if (conditional) {
        if (auto unchanged =
                unchanged_cache_file(store, settings.proxy_cache_times, request, ask.url, suffix)) {
            add_variant_headers(*unchanged, ask, !ask.still);
            return unchanged;
        }
    }
    service::CacheFileState state;
    auto cached = store.peek(settings.proxy_cache_times, ask.url, suffix, max_bytes,
                             conditional ? &state : nullptr);
    if (!cached) {
        return std::nullopt;
    }
    platform::http::Response reply = picture_reply(std::move(*cached));
    // Only pictures the proxy made are cached.
    add_variant_headers(reply, ask, !ask.still);
    if (conditional) {
        return validated(request, std::move(reply), std::move(state));
    }
    return reply;
}

std::vector<std::string> proxy_request_files(const service::Settings& settings,
                                             std::string_view request_path) {
    const std::string_view trimmed = trim_slashes(platform::trim_space(request_path));
    const std::string& prefix = settings.proxy_prefix;
    if (prefix.empty() || !trimmed.starts_with(prefix)) {
        return {};
    }
    // Named as the proxy names it: a signed path's entry is the one of the path unsigned.
    const std::string text = settings.proxy_sign_key.empty()
                                 ? std::string(trimmed)
                                 : service::without_signature_fields(trimmed);
    auto url = upstream_url(settings.proxy_domain, settings.proxy_domain_url, text);
    if (!url) {
        return {};
    }
    const std::string& field = settings.proxy_action_field_name;
    platform::http::FormValues query;
    platform::http::parse_urlencoded(http_client::query_of(text), query);
    const platform::http::Request no_accept;
    const ProxyAsk ask = proxy_ask(settings, no_accept, std::move(*url),
                                   std::string(query.first(field).value_or("")), field, true);
    if (ask.refusal) {
        return {};
    }
    if (ask.still) {
        return {service::cache_file_relative(ask.url, ".jpg")};
    }
    std::vector<std::string> files{service::cache_file_relative(ask.url, "")};
    const service::ProxyVariantSettings& variants = settings.proxy_variants;
    if (variants.webp) {
        files.push_back(service::cache_file_relative(
            ask.url, service::format_suffix(service::ProxyFormat::webp)));
    }
    if (variants.avif) {
        files.push_back(service::cache_file_relative(
            ask.url, service::format_suffix(service::ProxyFormat::avif)));
    }
    return files;
}

} // namespace controllers
