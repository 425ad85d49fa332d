#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"

namespace platform::s3 {

// Access keys of one signing. Never logged or put into an error text.
struct Credentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::string session_token; // empty: none

    bool complete() const { return !access_key_id.empty() && !secret_access_key.empty(); }
};

// The credential scope after the date: region (may be empty) and service.
struct Scope {
    std::string region;
    std::string service = "s3";
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What a signature covers. Query names and values are raw (unencoded); `canonical_uri` is the
// path exactly as sent (already escaped); `headers` are the signed headers, any name case.
struct CanonicalInput {
    std::string method;
    std::string canonical_uri;
    Pairs query;
    Pairs headers;
    std::string payload_hash;
};

// The intermediate texts of one signature; tests check them against published vectors.
struct Signature {
    std::string canonical_request;
    std::string string_to_sign;
    std::string signed_headers; // "host;x-amz-date"
    std::string value;          // hex signature
};

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// "yyyymmddThhmmssZ" of a UTC time.
std::string amz_date(std::chrono::system_clock::time_point time);

// Query pairs encoded and sorted by name, then value, joined with "&".
std::string canonical_query(const Pairs& query);

// Signature Version 4 of `input` at `time`.
Signature sign(const Credentials& creds, const Scope& scope,
               std::chrono::system_clock::time_point time, const CanonicalInput& input);

// Presigns `method` of `canonical_uri` on `host` for `expires`, signing only the host header and
// an unsigned payload. `query` holds the request's own parameters (e.g. x-id=GetObject). Gives
// the whole query string of the URL, the signature last. Fails when the credentials are missing.
Result<std::string> presign_query(const Credentials& creds, const Scope& scope,
                                  std::chrono::system_clock::time_point time,
                                  std::string_view method, std::string_view host,
                                  std::string_view canonical_uri, Pairs query,
                                  std::chrono::seconds expires);

// Signs a request in headers. Besides host and `headers` it signs x-amz-date,
// x-amz-content-sha256 and, with a session token, x-amz-security-token. Gives every header to
// send, Host and Authorization included, so that what is sent is what was signed. Fails when
// the credentials are missing.
Result<Pairs> sign_headers(const Credentials& creds, const Scope& scope,
                           std::chrono::system_clock::time_point time, std::string_view method,
                           std::string_view host, std::string_view canonical_uri,
                           const Pairs& query, const Pairs& headers, std::string_view payload_hash);

// The error of a signing without credentials.
Error missing_credentials_error();

} // namespace platform::s3
