/*
 * Decides what a proxy request wants made, and later puts the matching headers on the reply. An
 * action is taken as a video still, a transformation or a plain width, in that order; the first
 * two return early and leave the fields they don't set at their defaults. The upstream URL may be
 * rewritten on the way, and since it names the cache file, requests that come down to one variant
 * can share a file. add_variant_headers then reads the format and by_accept settled here.
 */
#include "controllers/proxy_variant.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "controllers/proxy_request.h"

namespace controllers {

namespace {

// The format a transformation names; the default rule otherwise (f_auto is that rule too).
std::optional<service::ProxyFormat> named_format(service::FormatChoice choice) {
    switch (choice) {
    case service::FormatChoice::jpg:
        return service::ProxyFormat::jpeg;
    case service::FormatChoice::png:
        return service::ProxyFormat::png;
    case service::FormatChoice::webp:
        return service::ProxyFormat::webp;
    case service::FormatChoice::avif:
        return service::ProxyFormat::avif;
    // Neither of these names a format, so the caller goes on to negotiate one from the request
    // headers.
    case service::FormatChoice::standard:
    case service::FormatChoice::negotiate:
        break;
    }
    return std::nullopt;
}

// The box of `t` after its device pixel ratio and the allowed widths: the width raised to an
// allowed one, a height given beside it scaled by the same factor (a height alone stays).
service::Transform resolved(service::Transform t, const std::vector<std::int64_t>& widths) {
    t.width = service::scaled_side(t.width, t.dpr_tenths);
    t.height = service::scaled_side(t.height, t.dpr_tenths);
    // The sides above already include the ratio, so it goes back to 1; the canonical action
    // written from this box would otherwise carry it a second time.
    t.dpr_tenths = 10;
    if (!widths.empty() && t.width > 0) {
        const std::int64_t raised = service::allowed_width(widths, t.width);
        if (t.height > 0) {
            // A box of 150x100 raised to width 200 gets the height 100 * 200 / 150, rounded to
            // 133. The floor of 1 keeps a given height from becoming 0, which means no height.
            // t.width must still hold the old width here, so it is overwritten last.
            t.height = std::max<std::int64_t>(
                1, std::llround(static_cast<double>(t.height) * static_cast<double>(raised) /
                                static_cast<double>(t.width)));
        }
        t.width = raised;
    }
    return t;
}

void ask_transform(ProxyAsk& ask, const service::Settings& settings,
                   const platform::http::Request& request, std::string_view action,
                   std::string_view field, bool from_query) {
    const service::ProxyVariantSettings& variants = settings.proxy_variants;
    auto parsed = service::parse_transform(action);
    if (!parsed) {
        ask.refusal = parsed.error().message;
        return;
    }
    const service::Transform t = resolved(*parsed, variants.widths);
    // Checked on the resolved box, since the ratio and the allowed widths can enlarge what the
    // action asked for. With one side at 0 there is no area to compare yet.
    if (t.width > 0 && t.height > 0 &&
        static_cast<std::uint64_t>(t.width) * static_cast<std::uint64_t>(t.height) >
            settings.max_source_pixels) {
        ask.refusal = fmt::format("the output of {}x{} is over max_source_pixels ({})", t.width,
                                  t.height, settings.max_source_pixels);
        return;
    }
    ask.transform = t;
    ask.width = t.width;
    if (from_query || !variants.widths.empty()) {
        ask.url = service::action_variant_url(ask.url, field, service::canonical_action(t),
                                              !variants.widths.empty());
    }
    if (t.info) {
        ask.format = service::ProxyFormat::info;
        return;
    }
    // by_accept stays false here, as for info above: the Accept header had no say, so the reply
    // needs no Vary.
    if (auto format = named_format(t.format)) {
        ask.format = *format;
        return;
    }
    ask.by_accept = variants.any_format();
    ask.format = service::negotiated_format(variants, request.headers);
}

} // namespace

ProxyAsk proxy_ask(const service::Settings& settings, const platform::http::Request& request,
                   std::string url, std::string_view action, std::string_view field,
                   bool from_query) {
    const service::ProxyVariantSettings& variants = settings.proxy_variants;
    ProxyAsk ask;
    ask.still = action == "videopic";
    ask.url = std::move(url);
    if (ask.still) {
        if (!variants.widths.empty()) {
            ask.url = service::canonical_still_url(ask.url, field);
        }
        return ask;
    }
    if (settings.proxy_transforms && !action.empty()) {
        ask_transform(ask, settings, request, action, field, from_query);
        return ask;
    }
    // "w_200" asks for 200; an action without a readable number asks for 0, and with no allowed
    // widths set a width of 0 leaves the URL as it came.
    ask.width = service::allowed_width(variants.widths, proxy_width(action));
    if (!variants.widths.empty()) {
        // The variants are the widths: the path and the width are all there is to a picture.
        ask.url = service::canonical_variant_url(ask.url, field, ask.width);
    } else if (ask.width > 0 && from_query) {
        ask.url = service::width_variant_url(ask.url, field, ask.width);
    }
    ask.by_accept = variants.any_format();
    ask.format = service::negotiated_format(variants, request.headers);
    return ask;
}

void add_variant_headers(platform::http::Response& reply, const ProxyAsk& ask, bool made) {
    if (!made) {
        return;
    }
    if (ask.by_accept) {
        reply.headers.add("Vary", "Accept");
    }
    // Must run after the sniffed type and its sandbox policy are set, because it replaces the one
    // and lifts the other. A format with an empty type keeps both.
    if (const std::string_view type = service::format_content_type(ask.format); !type.empty()) {
        reply.headers.set("Content-Type", std::string(type));
        reply.headers.remove("Content-Security-Policy");
    }
}

} // namespace controllers
