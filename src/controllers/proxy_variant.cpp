#include "controllers/proxy_variant.h"

#include "controllers/proxy_request.h"

namespace controllers {

ProxyAsk proxy_ask(const service::ProxyVariantSettings& variants,
                   const platform::http::Request& request, std::string url, std::string_view action,
                   std::string_view field, bool from_query) {
    ProxyAsk ask;
    ask.still = action == "videopic";
    ask.url = std::move(url);
    if (ask.still) {
        if (!service::settings()->proxy_variants.widths.empty()) {
            ask.url = service::canonical_still_url(ask.url, field);
        }
        return ask;
    }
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
    if (!made || !ask.by_accept) {
        return;
    }
    reply.headers.add("Vary", "Accept");
    if (const std::string_view type = service::format_content_type(ask.format); !type.empty()) {
        reply.headers.set("Content-Type", std::string(type));
        reply.headers.remove("Content-Security-Policy");
    }
}

} // namespace controllers
