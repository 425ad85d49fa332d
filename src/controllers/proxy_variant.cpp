#include "controllers/proxy_variant.h"

#include "controllers/proxy_request.h"

namespace controllers {

ProxyAsk proxy_ask(const platform::http::Request& /*request*/, std::string url,
                   std::string_view action, std::string_view field, bool from_query) {
    ProxyAsk ask;
    ask.still = action == "videopic";
    ask.url = std::move(url);
    if (ask.still) {
        return ask;
    }
    const service::ProxyVariantSettings variants = service::proxy_variants();
    ask.width = service::allowed_width(variants.widths, proxy_width(action));
    if (!variants.widths.empty() && ask.width > 0 && from_query) {
        ask.url = service::width_variant_url(ask.url, field, ask.width);
    }
    return ask;
}

} // namespace controllers
