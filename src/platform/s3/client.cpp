/*
 * Sends S3 requests to one endpoint and turns the answers into a result or an error that names the
 * operation. The calls that send something check their input, build an escaped path and hand over
 * to exchange(), which signs, sends, judges the reply and repeats transient failures after a
 * random pause. Presigning takes a separate way: it signs a query and returns the URL. The URL is
 * built from the same host, path and query that the signer gets, because the server recomputes the
 * signature from what it receives.
 */
#include "platform/s3/client.h"

#include <algorithm>
#include <random>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/s3/digest.h"
#include "platform/s3/error_body.h"
#include "platform/s3/escape.h"

namespace platform::s3 {

namespace {

// S3 answers these codes for throttling and server-side timeouts, sometimes with a 400.
bool transient_code(std::string_view code) {
    return code == "SlowDown" || code == "Throttling" || code == "ThrottlingException" ||
           code == "RequestTimeout" || code == "InternalError";
}

// A status outside this list, such as 403 or 404, ends the request at once unless the reply
// carries a code from transient_code().
bool transient_status(long status) {
    return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// The bucket is tested first, so with both empty the error names Bucket. An empty key must stop
// here: the path would become "/bucket/", which names the bucket itself, and a delete would be
// aimed at that.
Status check_input(std::string_view operation, std::string_view bucket, std::string_view key) {
    const char* missing = bucket.empty() ? "Bucket" : key.empty() ? "Key" : nullptr;
    if (missing != nullptr) {
        return fail(fmt::format("{}: invalid input: the {} must not be empty", operation, missing));
    }
    return {};
}

// `attempt` is the number of attempts already made and must be at least 1, since the shift uses
// attempt - 1. With the default options the ceilings run 100, 200, 400, 800 and then 1000 ms.
void pause_before_retry(const ClientOptions& options, int attempt) {
    thread_local std::mt19937 rng{std::random_device{}()};
    auto ceiling = std::min<long long>(options.backoff_cap.count(), options.backoff_base.count()
                                                                        << (attempt - 1));
    // A zero base or cap turns the pause off, and the distribution below needs an upper bound that
    // is not negative.
    if (ceiling <= 0) {
        return;
    }
    std::uniform_int_distribution<long long> jitter(0, ceiling);
    std::this_thread::sleep_for(std::chrono::milliseconds(jitter(rng)));
}

} // namespace

Client::Client(Endpoint endpoint, LoadedConfig config, const Clock& clock, ClientOptions options)
    : endpoint_(std::move(endpoint)), config_(std::move(config)), clock_(&clock),
      options_(std::move(options)) {}

Result<std::string> Client::presign_get(std::string_view bucket, std::string_view key,
                                        std::chrono::seconds expires) const {
    if (auto ok = check_input("GetObject", bucket, key); !ok) {
        return tl::unexpected(ok.error());
    }
    const std::string path = endpoint_.base_path + object_path(bucket, key);
    // The signature covers host and path, so both must be the very strings that the URL below is
    // made of.
    auto query =
        presign_query(config_.credentials, Scope{options_.signing_region, "s3"}, clock_->now(),
                      "GET", endpoint_.host_header(), path, {{"x-id", "GetObject"}}, expires);
    if (!query) {
        return tl::unexpected(Error("GetObject: " + query.error().message));
    }
    return fmt::format("{}://{}{}?{}", endpoint_.scheme, endpoint_.host_header(), path, *query);
}

Status Client::put_object(std::string_view bucket, std::string_view key, std::string_view body,
                          std::string_view content_type) const {
    const std::string type =
        content_type.empty() ? "application/octet-stream" : std::string(content_type);
    return send("PutObject", "PUT", bucket, key, {{"Content-Type", type}}, body);
}

Status Client::delete_object(std::string_view bucket, std::string_view key) const {
    return send("DeleteObject", "DELETE", bucket, key, {}, {});
}

Status Client::send(std::string_view operation, std::string_view method, std::string_view bucket,
                    std::string_view key, const Pairs& signed_headers,
                    std::string_view body) const {
    if (auto ok = check_input(operation, bucket, key); !ok) {
        return ok;
    }
    const Pairs query{{"x-id", std::string(operation)}};
    auto reply = exchange(operation, method, endpoint_.base_path + object_path(bucket, key), query,
                          signed_headers, body, 0);
    if (!reply) {
        return tl::unexpected(std::move(reply.error()));
    }
    return {};
}

Result<std::string> Client::get_bucket(std::string_view operation, std::string_view bucket,
                                       const Pairs& query, std::size_t max_reply) const {
    if (bucket.empty()) {
        return fail(fmt::format("{}: invalid input: the Bucket must not be empty", operation));
    }
    return exchange(operation, "GET", endpoint_.base_path + "/" + uri_encode(bucket, false), query,
                    {}, {}, max_reply);
}

Result<std::string> Client::exchange(std::string_view operation, std::string_view method,
                                     const std::string& path, const Pairs& query,
                                     const Pairs& signed_headers, std::string_view body,
                                     std::size_t max_reply) const {
    const std::string url = fmt::format("{}://{}{}?{}", endpoint_.scheme, endpoint_.host_header(),
                                        path, canonical_query(query));
    // The body is the same for each attempt, so one hash serves them all; the caller's bytes must
    // stay unchanged until the last attempt ends.
    const std::string payload_hash = sha256_hex(body);

    std::string last_error;
    // 0 stands for "the latest attempt got no HTTP reply"; the kind of the final error is read
    // from it.
    int last_status = 0;
    for (int attempt = 1; attempt <= options_.max_attempts; ++attempt) {
        if (attempt > 1) {
            pause_before_retry(options_, attempt - 1);
        }
        // Signed afresh for each attempt, so a retry carries a current date.
        auto headers = sign_headers(config_.credentials, Scope{options_.signing_region, "s3"},
                                    clock_->now(), method, endpoint_.host_header(), path, query,
                                    signed_headers, payload_hash);
        // A signing failure, for instance from incomplete credentials, is not retried: a pause
        // would not change the keys.
        if (!headers) {
            return fail(fmt::format("{}: {}", operation, headers.error().message));
        }
        HttpOutcome outcome = perform(
            {std::string(method), url, std::move(*headers), body, max_reply}, options_.transport);
        if (!outcome.error.empty()) {
            last_error = fmt::format("{}: {}", operation, outcome.error);
            last_status = 0;
            if (outcome.transient) {
                continue;
            }
            return fail(ErrorKind::no_reply, last_error);
        }
        if (outcome.status >= 200 && outcome.status < 300) {
            return std::move(outcome.body);
        }
        last_status = static_cast<int>(outcome.status);
        ErrorBody error = parse_error_body(outcome.body);
        last_error = error.code.empty()
                         ? fmt::format("{}: StatusCode: {}", operation, outcome.status)
                         : fmt::format("{}: StatusCode: {}, api error {}: {}", operation,
                                       outcome.status, error.code, error.message);
        // Either sign is enough for a retry: a 400 with the code RequestTimeout is repeated, a 400
        // with a code outside the list is not.
        if (!transient_status(outcome.status) && !transient_code(error.code)) {
            return fail(ErrorKind::status, last_error, last_status);
        }
    }
    // Reached once the attempts are used up. The last one decides the kind: a 503 followed by two
    // connection errors ends as no_reply with status 0.
    return fail(last_status == 0 ? ErrorKind::no_reply : ErrorKind::status,
                fmt::format("{} (after {} attempts)", last_error, options_.max_attempts),
                last_status);
}

} // namespace platform::s3
