#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_server/message.h"

namespace controllers {

// A proxy request under `proxy_sign_key`: the text its upstream URL is built from (the trimmed
// request text without `_sig` and `_exp`), or the 403 reply when its signature is missing,
// wrong or expired. With no key set, the trimmed text as it is and no refusal.
struct SignedRequest {
    std::string text;
    std::optional<platform::http::Response> refusal;
    // Whether the request had to be signed: its action then comes from the signed query alone.
    bool signing = false;
};

// Under the caller's proxy_sign_key.
SignedRequest signed_request(std::string_view trimmed, const std::string& key);

// The same at `now` (Unix seconds) under `key`, for tests.
SignedRequest signed_request(std::string_view trimmed, std::string_view key, std::int64_t now);

// The signed form of `target` (what a client sends: "/img/a.jpg?_act=w_200"), its path escaped
// as the server reads it, valid until `expires_at` when given.
std::string signed_target(std::string_view key, std::string_view target,
                          std::optional<std::int64_t> expires_at);

} // namespace controllers
