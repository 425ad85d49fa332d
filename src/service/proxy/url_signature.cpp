#include "service/proxy/url_signature.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <vector>

#include "platform/core/text.h"
#include "platform/json_writer/base64.h"
#include "platform/s3/digest.h"
#include "service/settings.h"

namespace service {

namespace {

// The raw query pairs of `text` (after its first "?"), empty ones included; none without "?".
std::vector<std::string_view> query_pairs(std::string_view text) {
    std::vector<std::string_view> pairs;
    const auto q = text.find('?');
    if (q == std::string_view::npos) {
        return pairs;
    }
    std::string_view query = text.substr(q + 1);
    for (;;) {
        const auto amp = query.find('&');
        pairs.push_back(query.substr(0, amp));
        if (amp == std::string_view::npos) {
            return pairs;
        }
        query.remove_prefix(amp + 1);
    }
}

std::string_view pair_name(std::string_view pair) {
    return pair.substr(0, pair.find('='));
}

std::string_view pair_value(std::string_view pair) {
    const auto eq = pair.find('=');
    return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
}

// The leading "/"s go, as the proxy trims its request text; the end of a signed target is the
// signature, never a "/".
std::string_view without_leading_slashes(std::string_view text) {
    const auto first = text.find_first_not_of('/');
    return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

} // namespace

std::string without_field(std::string_view text, std::string_view field) {
    const auto q = text.find('?');
    if (q == std::string_view::npos) {
        return std::string(text);
    }
    std::string query;
    bool kept = false;
    for (std::string_view pair : query_pairs(text)) {
        if (pair_name(pair) == field) {
            continue;
        }
        if (kept) {
            query += '&';
        }
        query += pair;
        kept = true;
    }
    std::string out(text.substr(0, q));
    if (kept) {
        out += '?';
        out += query;
    }
    return out;
}

std::string without_signature_fields(std::string_view text) {
    return without_field(without_field(text, kSignatureField), kExpiryField);
}

std::string signature_of(std::string_view key, std::string_view text) {
    const auto mac = platform::s3::hmac_sha256(key, text);
    std::string out = platform::json::base64_encode(
        std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
    // Base64url (RFC 4648 section 5) without padding: the value goes in a query as it is.
    std::replace(out.begin(), out.end(), '+', '-');
    std::replace(out.begin(), out.end(), '/', '_');
    out.erase(out.find_last_not_of('=') + 1);
    return out;
}

SignatureCheck check_signature(std::string_view key, std::string_view text, std::int64_t now) {
    std::optional<std::string_view> given;
    std::vector<std::string_view> expiries;
    for (std::string_view pair : query_pairs(text)) {
        const std::string_view name = pair_name(pair);
        if (name == kSignatureField) {
            if (given) {
                return SignatureCheck::invalid;
            }
            given = pair_value(pair);
        } else if (name == kExpiryField) {
            expiries.push_back(pair_value(pair));
        }
    }
    if (!given) {
        return SignatureCheck::missing;
    }
    const std::string expected = signature_of(key, without_field(text, kSignatureField));
    // The length of a signature is no secret; its bytes are compared in constant time.
    if (given->size() != expected.size() ||
        CRYPTO_memcmp(given->data(), expected.data(), expected.size()) != 0) {
        return SignatureCheck::invalid;
    }
    for (std::string_view expiry : expiries) {
        const auto until = platform::parse_decimal(expiry);
        if (!until) {
            return SignatureCheck::invalid;
        }
        if (now > *until) {
            return SignatureCheck::expired;
        }
    }
    return SignatureCheck::good;
}

std::string_view refusal_text(SignatureCheck check) {
    switch (check) {
    case SignatureCheck::missing:
        return "missing signature";
    case SignatureCheck::expired:
        return "expired signature";
    case SignatureCheck::invalid:
    case SignatureCheck::good:
        break;
    }
    return "invalid signature";
}

std::string sign_target(std::string_view key, std::string_view target,
                        std::optional<std::int64_t> expires_at) {
    std::string out = without_field(target, kSignatureField);
    if (expires_at) {
        out = without_field(out, kExpiryField);
    }
    auto append = [&out](std::string_view name, std::string_view value) {
        out += out.find('?') == std::string::npos ? "?" : (out.ends_with('?') ? "" : "&");
        out += name;
        out += '=';
        out += value;
    };
    if (expires_at) {
        append(kExpiryField, std::to_string(*expires_at));
    }
    // What the proxy will check: the text with the signature pair in place, trimmed, and the
    // pair taken out again (a query left empty loses its "?" there, so it is signed without).
    append(kSignatureField, "");
    const std::string signed_text = without_field(without_leading_slashes(out), kSignatureField);
    out += signature_of(key, signed_text);
    return out;
}

} // namespace service
