/*
 * Checks the signature of an incoming proxy request and makes signed targets for the command line.
 * Both directions work on the request text, and an empty key switches the check off.
 */
#include "controllers/signed_request.h"

#include <chrono>

#include "controllers/index_controller.h"
#include "service/proxy/url_signature.h"

namespace controllers {

SignedRequest signed_request(std::string_view trimmed, std::string_view key, std::int64_t now) {
    if (key.empty()) {
        return {std::string(trimmed), std::nullopt, false};
    }
    const auto check = service::check_signature(key, trimmed, now);
    if (check != service::SignatureCheck::good) {
        // Refused before anything is looked up or fetched.
        platform::http::Response refused;
        refused.status = 403;
        refused.headers.set("Content-Type", "text/plain; charset=utf-8");
        refused.headers.set("X-Content-Type-Options", "nosniff");
        refused.body = service::refusal_text(check);
        // The text stays empty on a refusal, so a caller has to look at `refusal` before building
        // a URL from it.
        return {{}, std::move(refused), true};
    }
    // Without these fields, links to one picture that differ only in expiry lead to the same
    // upstream URL.
    return {service::without_signature_fields(trimmed), std::nullopt, true};
}

SignedRequest signed_request(std::string_view trimmed, const std::string& key) {
    if (key.empty()) {
        return {std::string(trimmed), std::nullopt, false};
    }
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return signed_request(trimmed, key, now.time_since_epoch().count());
}

std::string signed_target(std::string_view key, std::string_view target,
                          std::optional<std::int64_t> expires_at) {
    // Going through a Request gives the signer the text request_text yields, the form the check on
    // the server side has to meet.
    platform::http::Request request;
    request.target = std::string(target);
    return service::sign_target(key, request_text(request), expires_at);
}

} // namespace controllers
