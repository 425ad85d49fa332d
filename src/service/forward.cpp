#include "service/forward.h"

#include <atomic>
#include <chrono>
#include <string_view>
#include <utility>

#include "fixed_texts.h"
#include "platform/core/text.h"
#include "platform/http_client/http_client.h"
#include "platform/image/decode.h"
#include "platform/image/header_size.h"
#include "platform/image/pipeline.h"
#include "platform/image/runtime.h"
#include "platform/log/logger.h"
#include "service/image_work.h"
#include "service/origin_client.h"
#include "service/service_metrics.h"
#include "service/settings.h"
#include "structs/encode.h"
#include "structs/event_key.h"

namespace service {

namespace {

namespace hc = platform::http_client;
using platform::log::outside_text;

// Callbacks waiting for one of the POSTs under way to end.
constexpr std::size_t kMaxWaitingCallbacks = 10000;

std::atomic<hc::CallbackSender*> made_transport{nullptr};

// The outcome of one POST, as the log tells it.
void report(const std::string& url, const hc::PostOutcome& outcome) {
    const ServiceMetrics& metrics = service_metrics();
    switch (outcome.kind) {
    case hc::PostOutcome::Kind::NoReply:
        metrics.callback_no_reply.inc();
        LOG_ERROR(fixed_texts::kCallbackRequestTimeout, outside_text(url));
        return;
    case hc::PostOutcome::Kind::FailedWithReply:
        metrics.callback_no_reply.inc();
        LOG_ERROR(fixed_texts::kCallbackUrlError, outside_text(outcome.error));
        return;
    case hc::PostOutcome::Kind::Reply:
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

// The stored size of the downloaded picture: from its header when that can be trusted (a whole
// PNG, JPEG or GIF), else once all of it decodes, in a slot of picture work and before
// `deadline`. A GIF measures by its logical screen, as browsers show it.
platform::Result<platform::image::Size> measure(const std::string& bytes,
                                                Clock::time_point deadline) {
    namespace image = platform::image;
    const std::uint64_t max_pixels = image_limits().max_source_pixels;
    if (auto size = image::trusted_header_size(bytes)) {
        if (auto fits = image::check_pixels(static_cast<std::uint64_t>(size->width),
                                            static_cast<std::uint64_t>(size->height), max_pixels);
            !fits) {
            return tl::unexpected(fits.error());
        }
        return *size;
    }
    image::PictureJob job;
    job.source = image::Format::Any;
    job.max_source_pixels = max_pixels;
    job.gate = &image_gate();
    job.deadline = deadline;
    job.cancelled = [deadline] { return Clock::now() >= deadline; };
    auto checked = image::make_picture(bytes, job);
    image::finish_job();
    if (!checked) {
        return tl::unexpected(checked.error().error);
    }
    return image::gif_screen_size(bytes).value_or(checked->stored);
}

// Fills in both sizes of a creation record that lacks one of them, from its picture, before
// `deadline` (the download, the wait for a slot and the decoding all count).
void enrich(structs::Records& record, Clock::time_point deadline) {
    auto& metadata = record.S3.Object.UserMetadata;
    if (!metadata.XAmzMetaWidth.empty() && !metadata.XAmzMetaHeight.empty()) {
        return;
    }
    const std::string key = structs::unescaped_key(record.S3.Object.Key);
    const std::string extension = platform::ascii_lower(structs::key_extension(key));
    // Presigned whatever the extension: the storage client's failures show for every record.
    const std::string url = getMinioSignedUrl(record);
    if (url.empty() || !structs::is_picture_extension(extension)) {
        return;
    }
    const std::string log_name = outside_text(key, 1024);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
        LOG_ERROR("Get picture size download error[{}]:enrich_timeout spent on the records before",
                  log_name);
        return;
    }
    hc::GetOptions options;
    options.limits.max_body_bytes = image_limits().max_source_bytes;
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
    const hc::PooledBytes bytes(&hc::general().receive_buffers(), std::move(reply->body));
    auto size = measure(bytes.bytes(), deadline);
    if (!size) {
        LOG_ERROR("Get picture size error[{}]:{}", log_name, size.error().message);
        return;
    }
    metadata.XAmzMetaWidth = std::to_string(size->width);
    metadata.XAmzMetaHeight = std::to_string(size->height);
}

hc::CallbackSender* make_transport() {
    hc::CallbackSenderOptions options;
    options.max_in_flight = forward_limits().callback_max_in_flight;
    options.max_waiting = kMaxWaitingCallbacks;
    auto* sender = new hc::CallbackSender(options);
    made_transport.store(sender);
    return sender;
}

} // namespace

ForwardLimits forward_limits() {
    const auto current = settings();
    return {.enrich_timeout = current->enrich_timeout,
            .callback_max_in_flight = current->callback_max_in_flight};
}

hc::CallbackSender& callbackTransport() {
    // Never destroyed: its thread may still be sending when the process ends.
    static hc::CallbackSender* const sender = make_transport();
    return *sender;
}

void StopCallbacks(std::chrono::milliseconds grace) {
    hc::CallbackSender* sender = made_transport.load();
    if (sender == nullptr) {
        return;
    }
    if (const std::size_t left = sender->stop(grace); left > 0) {
        LOG_ERROR("stop: gave up {} callbacks not yet sent or answered", left);
    }
}

std::string getMinioSignedUrl(const structs::Records& record) {
    auto client = newOriginClient(record);
    if (!client) {
        return {};
    }
    auto url =
        presignGetUrl(*client, record.S3.Bucket.Name, structs::unescaped_key(record.S3.Object.Key));
    return url ? std::move(*url) : std::string();
}

void Callback(const std::string& url, std::string body) {
    LOG_INFO(fixed_texts::kCallbackRequestSend, outside_text(body));
    const bool queued = callbackTransport().post(
        url, std::move(body), [url](const hc::PostOutcome& outcome) { report(url, outcome); });
    if (!queued) {
        service_metrics().callback_dropped.inc();
        LOG_ERROR(fixed_texts::kCallbackRequestTimeout, outside_text(url));
    }
}

void Request(structs::MinioParam& param, const std::string& body) {
    const auto kind = structs::event_kind(param.EventName);
    if (!kind || !param.Records || param.Records->empty()) {
        return;
    }
    const auto current = settings();
    const std::string& url = current->callback_url;
    if (*kind == "ObjectCreated") {
        // One bound for the whole notification: MinIO waits for the reply.
        const Clock::time_point deadline = Clock::now() + current->enrich_timeout;
        for (auto& record : *param.Records) {
            enrich(record, deadline);
        }
        if (!url.empty()) {
            Callback(url, structs::EncodeMinioParam(param));
        }
    } else if (*kind == "ObjectRemoved") {
        if (!url.empty()) {
            Callback(url, body);
        }
    }
}

} // namespace service
