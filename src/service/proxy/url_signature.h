#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace service {

// Signed proxy URLs. The signed text is the proxy's trimmed request text (path as escaped on
// the wire, "?" and the raw query) with every `_sig` pair taken out of the query wherever it
// stands, the "?" too when no pair is left. `_sig` carries the unpadded base64url HMAC-SHA256
// of that text under the key; an optional `_exp` (Unix seconds) is part of the text, so it is
// covered, and the URL is refused after that second.

inline constexpr std::string_view kSignatureField = "_sig";
inline constexpr std::string_view kExpiryField = "_exp";

// `text` without its query pairs named exactly `field` (raw, not decoded); the "?" goes when
// no pair is left. "a.jpg?_sig=x&_act=w_2" without _sig is "a.jpg?_act=w_2".
std::string without_field(std::string_view text, std::string_view field);

// `text` without `_sig` and `_exp`: what the upstream URL and so the cache key are built from,
// so that a signed request and the same request unsigned share one cache file.
std::string without_signature_fields(std::string_view text);

// The unpadded base64url HMAC-SHA256 of `text` under `key`.
std::string signature_of(std::string_view key, std::string_view text);

enum class SignatureCheck { good, missing, invalid, expired };

// Checks the signature of a trimmed request text at `now` (Unix seconds). More than one `_sig`
// is invalid; an `_exp` that is no decimal number is invalid, one before `now` expired. The
// comparison takes the same time wherever the signatures differ.
SignatureCheck check_signature(std::string_view key, std::string_view text, std::int64_t now);

// The short text a refused request gets.
std::string_view refusal_text(SignatureCheck check);

// `target` (a path with its query, as a client sends it) with `_exp` = `expires_at` when given
// and `_sig` appended, so that check_signature passes for it until then.
std::string sign_target(std::string_view key, std::string_view target,
                        std::optional<std::int64_t> expires_at);

} // namespace service
