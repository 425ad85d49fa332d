/*
 * Turns a parsed URL and an environment lookup into a proxy choice. The variables are looked up
 * again on each call and nothing is cached, so a changed lookup result shows in the next choice.
 */
#include "platform/http_client/proxy_env.h"

#include <cstdlib>

namespace platform::http_client {

namespace {

// The first of the two spellings that is set and not empty.
std::string either_case(const EnvLookup& env, std::string_view upper, std::string_view lower) {
    for (std::string_view name : {upper, lower}) {
        if (auto value = env(name); value && !value->empty()) {
            return *value;
        }
    }
    return {};
}

} // namespace

EnvLookup process_env() {
    return [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminating zero, which a string_view does not promise, hence the owned
        // copy.
        const std::string owned(name);
        const char* value = std::getenv(owned.c_str());
        return value == nullptr ? std::nullopt : std::optional<std::string>(value);
    };
}

ProxyChoice choose_proxy(const UrlParts& target, const EnvLookup& env) {
    ProxyChoice choice;
    if (is_loopback_host(target.host)) {
        return choice;
    }
    if (target.scheme == "https") {
        choice.proxy = either_case(env, "HTTPS_PROXY", "https_proxy");
    } else if (target.scheme == "http") {
        choice.proxy = either_case(env, "HTTP_PROXY", "http_proxy");
    }
    // With no proxy found, or a scheme other than http and https, both fields stay empty and
    // NO_PROXY is not read.
    if (!choice.proxy.empty()) {
        choice.no_proxy = either_case(env, "NO_PROXY", "no_proxy");
    }
    return choice;
}

} // namespace platform::http_client
