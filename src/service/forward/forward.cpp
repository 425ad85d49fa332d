/*
 * Forwards storage notifications to the callback URL, adding picture sizes and, when asked for, a
 * ThumbHash to creation records first. Request goes through the records one after the other: each
 * picture lacking something is downloaded through a presigned URL, measured and written back into
 * its record. The notification is then handed to the callback sender, which reports each POST's
 * outcome later to the log and the metrics. A record that cannot be enriched is logged or passed
 * over and goes out as it was, so a bad picture never holds back its notification.
 */
#include "service/forward/forward.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "fixed_texts.h"
#include "platform/core/text.h"
#include "platform/http_client/http_client.h"
#include "platform/image/decode.h"
#include "platform/image/header_size.h"
#include "platform/image/pipeline.h"
#include "platform/image/resample.h"
#include "platform/image/runtime.h"
#include "platform/json_writer/base64.h"
#include "platform/log/logger.h"
#include "platform/thumbhash/thumbhash.h"
#include "service/image_work.h"
#include "service/service_metrics.h"
#include "service/settings.h"
#include "service/thumbs/orientation.h"
#include "service/thumbs/origin_client.h"
#include "structs/encode.h"
#include "structs/event_key.h"

namespace service {

namespace {

namespace hc = platform::http_client;
using platform::log::outside_text;

// Callbacks waiting for one of the POSTs under way to end.
constexpr std::size_t kMaxWaitingCallbacks = 10000;

// The outcome of one POST, as the log tells it.
void report(const std::string& url, const hc::PostOutcome& outcome) {
    const ServiceMetrics& metrics = service_metrics();
    switch (outcome.kind) {
    case hc::PostOutcome::Kind::NoReply:
        // Shares its counter with FailedWithReply below; only the log tells the two apart.
        metrics.callback_no_reply.inc();
        LOG_ERROR(fixed_texts::kCallbackRequestTimeout, outside_text(url));
        return;
    case hc::PostOutcome::Kind::FailedWithReply:
        metrics.callback_no_reply.inc();
        LOG_ERROR(fixed_texts::kCallbackUrlError, outside_text(outcome.error));
        return;
    case hc::PostOutcome::Kind::Reply:
        // Only 200 counts as success: a 204 is logged and counted as a bad status. The body is
        // logged either way.
        if (outcome.status != 200) {
            metrics.callback_bad_status.inc();
            LOG_ERROR(fixed_texts::kCallbackUrlStatus, outcome.status);
        } else {
            metrics.callback_ok.inc();
        }
        LOG_INFO(fixed_texts::kCallbackResponseBody, outside_text(outcome.body));
        return;
    }
}

using Clock = std::chrono::steady_clock;

// The target a placeholder is made from: the picture within kMaxSide on both sides, never
// enlarged.
std::optional<platform::image::Size> placeholder_target(platform::image::Size stored) {
    namespace image = platform::image;
    constexpr std::int64_t kSide = platform::thumbhash::kMaxSide;
    if (stored.width <= kSide && stored.height <= kSide) {
        return stored;
    }
    // The longer side is set to kSide and the other follows from the proportions.
    image::Size target = stored.width >= stored.height ? image::fit_size(stored, {kSide, 0})
                                                       : image::fit_size(stored, {0, kSide});
    // A very narrow picture would otherwise lose its short side: were kSide 100, 4000x10 would
    // scale to 100x0.25, and the clamp keeps that side at 1.
    target.width = std::clamp<std::int64_t>(target.width, 1, kSide);
    target.height = std::clamp<std::int64_t>(target.height, 1, kSide);
    return target;
}

// Fills in both sizes of a creation record that lacks one of them, and with `placeholder` the
// ThumbHash of every picture, from its picture, before `deadline` (the download, the wait for a
// slot and the decoding all count).
void enrich(const Settings& settings, platform::image::WorkGate& gate, structs::Records& record,
            Clock::time_point deadline, bool placeholder) {
    auto& metadata = record.S3.Object.UserMetadata;
    const bool sized = !metadata.XAmzMetaWidth.empty() && !metadata.XAmzMetaHeight.empty();
    // With `placeholder` even a record that has both sizes goes on, since the hash needs the
    // picture itself.
    if (sized && !placeholder) {
        return;
    }
    const std::string key = structs::unescaped_key(record.S3.Object.Key);
    const std::string extension = platform::ascii_lower(structs::key_extension(key));
    // Presigned whatever the extension: the storage client's failures show for every record.
    const std::string url = getMinioSignedUrl(settings, record);
    if (url.empty() || !structs::is_picture_extension(extension)) {
        return;
    }
    const std::string log_name = outside_text(key, 1024);
    // Rounded up, so 0.4 ms left still counts as 1 ms, and only a deadline that has passed gives 0
    // or less.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
        LOG_ERROR("Get picture size download error[{}]:enrich_timeout spent on the records before",
                  log_name);
        return;
    }
    hc::GetOptions options;
    options.limits.max_body_bytes = settings.max_source_bytes;
    options.time_limit = left;
    // Signed for the event's storage server: a redirect elsewhere is not followed.
    options.same_origin_only = true;
    options.pooled_body = true;
    // The status is not looked at: whatever came is measured, and only a picture measures.
    auto reply = hc::general().get(url, options);
    if (!reply) {
        LOG_ERROR("Get picture size download error[{}]:{}", log_name, reply.error().message);
        return;
    }
    // Counterpart of `pooled_body`: holds the body together with the buffer pool it belongs to for
    // the rest of the function.
    const hc::PooledBytes bytes(&hc::general().receive_buffers(), std::move(reply->body));
    auto measured =
        measure_picture(gate, bytes.bytes(), settings.max_source_pixels, deadline, placeholder);
    if (!measured) {
        LOG_ERROR("Get picture size error[{}]:{}", log_name, measured.error().message);
        return;
    }
    // Sizes that came with the record are kept when both are there; if just one was, both are
    // replaced, so the pair always comes from one measurement.
    if (!sized) {
        metadata.XAmzMetaWidth = std::to_string(measured->size.width);
        metadata.XAmzMetaHeight = std::to_string(measured->size.height);
    }
    // Reached only after a successful measurement; without `placeholder` the value is nullopt.
    metadata.XAmzMetaThumbhash = std::move(measured->thumbhash);
}

} // namespace

std::unique_ptr<hc::CallbackSender> make_callback_sender(const Settings& settings) {
    hc::CallbackSenderOptions options;
    options.max_in_flight = forward_limits(settings).callback_max_in_flight;
    options.max_waiting = kMaxWaitingCallbacks;
    return std::make_unique<hc::CallbackSender>(options);
}

platform::Result<Measured> measure_picture(platform::image::WorkGate& gate,
                                           const std::string& bytes, std::uint64_t max_pixels,
                                           std::chrono::steady_clock::time_point deadline,
                                           bool placeholder) {
    namespace image = platform::image;
    // The header is enough for a size, and this path takes no slot of the gate. A placeholder
    // needs pixels, so it always decodes.
    if (auto size = image::trusted_header_size(bytes); size && !placeholder) {
        // The header path keeps to the same pixel bound as the decoding below, so a picture too
        // large is refused on both.
        if (auto fits = image::check_pixels(static_cast<std::uint64_t>(size->width),
                                            static_cast<std::uint64_t>(size->height), max_pixels);
            !fits) {
            return tl::unexpected(fits.error());
        }
        return Measured{*size, std::nullopt};
    }
    image::PictureJob job;
    job.source = image::Format::Any;
    job.max_source_pixels = max_pixels;
    job.gate = &gate;
    job.deadline = deadline;
    // Captures the deadline by value and compares it with the clock at each call, so work already
    // under way can notice that the time is up.
    job.cancelled = [deadline] { return Clock::now() >= deadline; };
    if (placeholder) {
        job.target = placeholder_target;
        // Turned by the orientation read from the file, so that the hash describes the picture as
        // it is shown. Raw RGBA is what the hash function below takes.
        job.turn = orientation_turn(readOrientation(bytes));
        job.output = image::Output::Rgba;
    }
    auto checked = image::make_picture(bytes, job);
    // Called before the result is checked, so that it runs after failed jobs as well.
    image::finish_job();
    if (!checked) {
        return tl::unexpected(checked.error().error);
    }
    // The size comes from the file as stored, not from `made`, which with a placeholder is the
    // reduced picture.
    Measured measured{image::gif_screen_size(bytes).value_or(checked->stored), std::nullopt};
    if (placeholder) {
        const std::string& rgba = *checked->bytes;
        // The casts to int lose nothing: placeholder_target keeps both sides within kMaxSide, and
        // a turn can only swap them.
        auto hash = platform::thumbhash::rgba_to_thumbhash(
            static_cast<int>(checked->made.width), static_cast<int>(checked->made.height),
            std::span(reinterpret_cast<const std::uint8_t*>(rgba.data()), rgba.size()));
        // A failed hash fails the whole measurement, so enrich then leaves the sizes unwritten
        // too.
        if (!hash) {
            return tl::unexpected(hash.error());
        }
        // The hash is binary; base64 makes it text that fits into the JSON of the callback.
        measured.thumbhash = platform::json::base64_encode(
            std::string_view(reinterpret_cast<const char*>(hash->data()), hash->size()));
    }
    return measured;
}

ForwardLimits forward_limits(const Settings& settings) {
    return {.enrich_timeout = settings.enrich_timeout,
            .callback_max_in_flight = settings.callback_max_in_flight};
}

void StopCallbacks(hc::CallbackSender& sender, std::chrono::milliseconds grace) {
    if (const std::size_t left = sender.stop(grace); left > 0) {
        LOG_ERROR("stop: gave up {} callbacks not yet sent or answered", left);
    }
}

// An empty string stands for both failures, no client for the record's origin and no signature;
// enrich then skips the record. The key is unescaped first because events carry it URL-encoded.
std::string getMinioSignedUrl(const Settings& settings, const structs::Records& record) {
    auto client = newOriginClient(settings.allowed_origins, record);
    if (!client) {
        return {};
    }
    auto url =
        presignGetUrl(*client, record.S3.Bucket.Name, structs::unescaped_key(record.S3.Object.Key));
    return url ? std::move(*url) : std::string();
}

void Callback(hc::CallbackSender& sender, const std::string& url, std::string body) {
    // Logged before the post, which moves the body away.
    LOG_INFO(fixed_texts::kCallbackRequestSend, outside_text(body));
    // The callback holds its own copy of `url`, since the outcome may arrive after the caller's
    // string is gone.
    const bool queued = sender.post(
        url, std::move(body), [url](const hc::PostOutcome& outcome) { report(url, outcome); });
    if (!queued) {
        service_metrics().callback_dropped.inc();
        LOG_ERROR(fixed_texts::kCallbackRequestTimeout, outside_text(url));
    }
}

void Request(const Settings& settings, const Forwarding& forwarding, structs::MinioParam& param,
             const std::string& body) {
    const auto kind = structs::event_kind(param.EventName);
    // Other event kinds and notifications without records are dropped without a callback.
    if (!kind || !param.Records || param.Records->empty()) {
        return;
    }
    const std::string& url = settings.callback_url;
    if (*kind == "ObjectCreated") {
        // One bound for the whole notification: MinIO waits for the reply. Records are enriched
        // also when there is no callback_url to send them to.
        const Clock::time_point deadline = Clock::now() + settings.enrich_timeout;
        // Records share the deadline in order: with a bound of 10 s and 7 s spent on the first,
        // the second has 3 s left. Once it is spent, the remaining ones are not downloaded.
        for (auto& record : *param.Records) {
            enrich(settings, forwarding.gate, record, deadline, settings.callback_thumbhash);
        }
        if (!url.empty()) {
            // Encoded anew from `param`, because enrich changed the records there and `body` still
            // holds the text as received.
            Callback(forwarding.sender, url, structs::EncodeMinioParam(param));
        }
    } else if (*kind == "ObjectRemoved") {
        if (!url.empty()) {
            // Nothing was added to a removal, so the received body goes on unchanged.
            Callback(forwarding.sender, url, body);
        }
    }
}

} // namespace service
