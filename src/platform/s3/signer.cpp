/*
 * Builds AWS Signature Version 4 signatures and delivers them in a URL query or in request
 * headers. Both ways refuse incomplete credentials, add their own fields to the caller's and pass
 * the result to one signing routine. That routine forms the canonical request, hashes it into the
 * string to sign and signs this with a key derived for the date and scope. One time value has to
 * serve a whole signing, because it shows up in the stamp, the credential scope and the derived
 * key.
 */
#include "platform/s3/signer.h"

#include "platform/core/text.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "platform/s3/digest.h"
#include "platform/s3/escape.h"

namespace platform::s3 {

namespace {

// Header values are signed trimmed, with runs of blanks made one.
std::string canonical_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    // Set while a run of blanks waits for a character to follow it. Blanks at the start never set
    // it and blanks at the end are never written, so "  a \t b " gives "a b".
    bool blank = false;
    for (char c : value) {
        if (c == ' ' || c == '\t') {
            blank = !out.empty();
            continue;
        }
        if (blank) {
            out.push_back(' ');
            blank = false;
        }
        out.push_back(c);
    }
    return out;
}

std::string credential_scope(std::string_view date, const Scope& scope) {
    return fmt::format("{}/{}/{}/aws4_request", date, scope.region, scope.service);
}

} // namespace

std::string amz_date(std::chrono::system_clock::time_point time) {
    std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    // Room for the 16 characters of a stamp such as "20240501T120000Z" and the terminating null.
    char buf[20];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

std::string canonical_query(const Pairs& query) {
    Pairs encoded;
    encoded.reserve(query.size());
    for (const auto& [name, value] : query) {
        encoded.emplace_back(uri_encode(name, false), uri_encode(value, false));
    }
    // Sorted after encoding, because the order that counts is that of the encoded bytes, which can
    // differ from the raw one.
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [name, value] : encoded) {
        if (!out.empty()) {
            out += '&';
        }
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

Signature sign(const Credentials& creds, const Scope& scope,
               std::chrono::system_clock::time_point time, const CanonicalInput& input) {
    Pairs headers;
    headers.reserve(input.headers.size());
    for (const auto& [name, value] : input.headers) {
        headers.emplace_back(platform::ascii_lower(name), canonical_value(value));
    }
    // Names are lower-cased before this sort, since upper-case letters would otherwise come first.
    // The header lines and the list of signed names are both built from this one order, so they
    // agree.
    std::sort(headers.begin(), headers.end());

    Signature sig;
    std::string canonical_headers;
    for (const auto& [name, value] : headers) {
        canonical_headers += fmt::format("{}:{}\n", name, value);
        if (!sig.signed_headers.empty()) {
            sig.signed_headers += ';';
        }
        sig.signed_headers += name;
    }
    // Each header line already ends in a newline, so the newline after them in the format leaves
    // the blank line that Signature Version 4 wants before the signed names.
    sig.canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", input.method, input.canonical_uri,
                                        canonical_query(input.query), canonical_headers,
                                        sig.signed_headers, input.payload_hash);

    const std::string stamp = amz_date(time);
    // The day is the first eight characters: "20240501T120000Z" gives "20240501". The scope and
    // the key derivation both use it.
    const std::string date = stamp.substr(0, 8);
    sig.string_to_sign =
        fmt::format("{}\n{}\n{}\n{}", kAlgorithm, stamp, credential_scope(date, scope),
                    sha256_hex(sig.canonical_request));

    auto as_key = [](const Sha256& k) {
        return std::string_view(reinterpret_cast<const char*>(k.data()), k.size());
    };
    // Each result is the key of the next step, so the order of date, region, service and
    // terminator is fixed. They are the same parts, in the same order, as in credential_scope,
    // from which the server derives its own key.
    Sha256 key = hmac_sha256("AWS4" + creds.secret_access_key, date);
    key = hmac_sha256(as_key(key), scope.region);
    key = hmac_sha256(as_key(key), scope.service);
    key = hmac_sha256(as_key(key), "aws4_request");
    sig.value = to_hex(hmac_sha256(as_key(key), sig.string_to_sign));
    return sig;
}

Error missing_credentials_error() {
    return Error("no S3 credentials found: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or "
                 "keys for the profile in the shared credentials file");
}

Result<std::string> presign_query(const Credentials& creds, const Scope& scope,
                                  std::chrono::system_clock::time_point time,
                                  std::string_view method, std::string_view host,
                                  std::string_view canonical_uri, Pairs query,
                                  std::chrono::seconds expires) {
    if (!creds.complete()) {
        return tl::unexpected(missing_credentials_error());
    }
    const std::string stamp = amz_date(time);
    // The signature covers these parameters too, so they must be in the query before sign() runs.
    query.emplace_back("X-Amz-Algorithm", std::string(kAlgorithm));
    query.emplace_back(
        "X-Amz-Credential",
        fmt::format("{}/{}", creds.access_key_id, credential_scope(stamp.substr(0, 8), scope)));
    query.emplace_back("X-Amz-Date", stamp);
    query.emplace_back("X-Amz-Expires", std::to_string(expires.count()));
    query.emplace_back("X-Amz-SignedHeaders", "host");
    if (!creds.session_token.empty()) {
        query.emplace_back("X-Amz-Security-Token", creds.session_token);
    }
    // The only signed header is host, which has to match the X-Amz-SignedHeaders value above.
    CanonicalInput input{std::string(method),
                         std::string(canonical_uri),
                         query,
                         {{"host", std::string(host)}},
                         std::string(kUnsignedPayload)};
    Signature sig = sign(creds, scope, time, input);
    // The query goes out in the same encoding and order that was signed. The signature is appended
    // afterwards, as it cannot cover itself.
    return fmt::format("{}&X-Amz-Signature={}", canonical_query(input.query), sig.value);
}

Result<Pairs> sign_headers(const Credentials& creds, const Scope& scope,
                           std::chrono::system_clock::time_point time, std::string_view method,
                           std::string_view host, std::string_view canonical_uri,
                           const Pairs& query, const Pairs& headers,
                           std::string_view payload_hash) {
    if (!creds.complete()) {
        return tl::unexpected(missing_credentials_error());
    }
    const std::string stamp = amz_date(time);
    Pairs sent = headers;
    sent.emplace_back("Host", std::string(host));
    sent.emplace_back("x-amz-content-sha256", std::string(payload_hash));
    sent.emplace_back("x-amz-date", stamp);
    if (!creds.session_token.empty()) {
        sent.emplace_back("x-amz-security-token", creds.session_token);
    }
    // The input copies the headers before Authorization joins them: that one carries the signature
    // and so stays outside it.
    CanonicalInput input{std::string(method), std::string(canonical_uri), query, sent,
                         std::string(payload_hash)};
    Signature sig = sign(creds, scope, time, input);
    sent.emplace_back("Authorization",
                      fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
                                  creds.access_key_id, credential_scope(stamp.substr(0, 8), scope),
                                  sig.signed_headers, sig.value));
    return sent;
}

} // namespace platform::s3
