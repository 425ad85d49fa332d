/*
 * Turns one storage event record into a thumbnail upload or a thumbnail deletion. ThumbImg checks
 * the bucket name, signs a URL for the source object, then either downloads a picture and passes
 * it through thumbnail_bytes or has a video frame captured from the URL, and uploads the result.
 * DelThumb derives the same stored key and deletes it. Both return whether a retry may help, while
 * an OutcomeCount on the stack separately records what became of the record.
 */
#include "service/thumbs/thumbnail.h"

#include <algorithm>

#include <fmt/format.h>

#include "fixed_texts.h"
#include "platform/core/text.h"
#include "platform/http_client/http_client.h"
#include "platform/image/pipeline.h"
#include "platform/image/resample.h"
#include "platform/image/runtime.h"
#include "platform/log/logger.h"
#include "service/fetch_limits.h"
#include "service/image_work.h"
#include "service/service_metrics.h"
#include "service/settings.h"
#include "service/thumbs/orientation.h"
#include "service/thumbs/origin_client.h"
#include "service/thumbs/video_frame.h"
#include "structs/event_key.h"
#include "tool/util.h"

namespace service {

namespace {

namespace image = platform::image;
using platform::log::outside_text;

// A reply status (0: none came) after which the same request may succeed later.
RecordOutcome transient_status(long status) {
    // 0, 429 and 500 to 599 give retry; a 404 or 403 gives done, as the same request would be
    // expected to fail again.
    const bool transient = status == 0 || status == 429 || (status >= 500 && status < 600);
    return transient ? RecordOutcome::retry : RecordOutcome::done;
}

// A failed storage request: worth another try when the server could not be reached or answered
// with a status that may pass; a refused request or a local fault stays done.
RecordOutcome transient_failure(const platform::Error& error) {
    if (error.is(platform::ErrorKind::no_reply)) {
        return RecordOutcome::retry;
    }
    // Only a status error carries a reply status in its code, so other kinds must not reach
    // transient_status, where a code of 0 would read as a retry.
    return error.is(platform::ErrorKind::status) ? transient_status(error.code)
                                                 : RecordOutcome::done;
}

// A URL without "?" comes back whole, because find then returns npos and substr takes everything.
std::string without_query(std::string_view url) {
    return std::string(url.substr(0, url.find('?')));
}

// Counts what a record came to when it goes out of scope, and tells the caller; a way out that
// says nothing else is a failure.
struct OutcomeCount {
    // Starts as failed, so an early return needs no bookkeeping; only the paths that skip, make or
    // remove set it.
    ThumbResult result = ThumbResult::failed;
    // Points at the caller's variable, which must outlive this object; it is written only by the
    // destructor.
    ThumbResult* report;
    explicit OutcomeCount(ThumbResult& caller) : report(&caller) {}
    // A copy would run the destructor a second time and count the record twice.
    OutcomeCount(const OutcomeCount&) = delete;
    OutcomeCount& operator=(const OutcomeCount&) = delete;
    ~OutcomeCount() {
        auto& metrics = service_metrics();
        switch (result) {
        case ThumbResult::made:
            metrics.thumbnail_made.inc();
            break;
        case ThumbResult::removed:
            metrics.thumbnail_removed.inc();
            break;
        case ThumbResult::skipped:
            metrics.thumbnail_skipped.inc();
            break;
        case ThumbResult::failed:
            metrics.thumbnail_failed.inc();
            break;
        }
        *report = result;
    }
};

} // namespace

// The extension is passed in lower case while the key keeps its own: "a/Clip.MP4" with ".mp4"
// gives "a/Clip.MP4.png", and "a/b.jpg" stays as it is.
std::string thumb_key(std::string_view key, std::string_view extension) {
    return extension == ".mp4" ? std::string(key) + ".png" : std::string(key);
}

// With 200 x 150 configured, a stored 4000 x 3000 picture asks for {0, 150} and a 3000 x 4000 one
// for {200, 0}. A square picture is not landscape, so it goes by width.
image::Size thumb_asked_size(image::Size stored, image::Size configured) {
    if (stored.height < stored.width) {
        return {0, configured.height};
    }
    return {configured.width, 0};
}

tl::expected<PictureThumbnail, ThumbnailFailure>
thumbnail_bytes(const Settings& settings, platform::image::WorkGate& gate, std::string_view bytes,
                std::string_view extension, std::int64_t orientation) {
    // Anything but ".png" is handled as JPEG, so the caller must pass a picture extension already
    // in lower case.
    const bool jpeg = extension != ".png";
    const image::Size configured{settings.thumbwidth, settings.thumbheight};
    image::PictureJob job;
    job.source = jpeg ? image::Format::Jpeg : image::Format::Png;
    // The side to scale by follows the shape of the pixels as stored, before any turn.
    job.target = [&](image::Size stored) -> std::optional<image::Size> {
        return image::fit_size(stored, thumb_asked_size(stored, configured));
    };
    job.turn = orientation_turn(orientation);
    job.output = jpeg ? image::Output::Jpeg : image::Output::Png;
    job.quality = 75;
    job.max_source_pixels = settings.max_source_pixels;
    job.gate = &gate;
    auto made = image::make_picture(bytes, job);
    // Called before the result is looked at, so a failed job passes through here as well as a
    // successful one.
    platform::image::finish_job();
    if (!made) {
        // Nothing half-written is uploaded over a good thumbnail.
        return tl::unexpected(std::move(made.error()));
    }
    return PictureThumbnail{std::move(*made->bytes), jpeg ? "image/jpeg" : "image/png"};
}

RecordOutcome ThumbImg(const Settings& settings, platform::image::WorkGate& gate,
                       const std::string& root_path, const structs::Records& record) {
    // The caller does not want the result, but the metrics are still counted by the overload
    // called here.
    ThumbResult ignored{};
    return ThumbImg(settings, gate, root_path, record, ignored);
}

RecordOutcome ThumbImg(const Settings& settings, platform::image::WorkGate& gate,
                       const std::string& root, const structs::Records& record,
                       ThumbResult& result) {
    // From here on every return is counted once. A record that returns retry counts as failed, and
    // counts again on each later attempt.
    OutcomeCount outcome(result);
    const std::string& source_bucket = record.S3.Bucket.Name;
    // The bucket name becomes a folder below the root.
    if (!structs::valid_bucket_name(source_bucket)) {
        LOG_ERROR("Invalid bucket name:{}", outside_text(source_bucket, 256));
        return RecordOutcome::done;
    }
    auto client = newOriginClient(settings.allowed_origins, record);
    if (!client) {
        return RecordOutcome::done;
    }
    const std::string& target_bucket = settings.thumbbucket;
    // The event carries the key escaped; the signed URL, the extension and the stored key all use
    // the unescaped form.
    const std::string key = structs::unescaped_key(record.S3.Object.Key);
    auto url = presignGetUrl(*client, source_bucket, key);
    if (!url) {
        return RecordOutcome::done;
    }
    // The query of a presigned URL holds its signature, so it is cut before logging.
    LOG_INFO(fixed_texts::kSignedUrl, outside_text(without_query(*url)));
    // Used in log lines only: "a/b.jpg" is logged as "a_b.jpg", while requests keep using key.
    std::string log_name = key;
    std::replace(log_name.begin(), log_name.end(), '/', '_');
    log_name = outside_text(log_name, 1024);

    if (auto made = tool::CheckDir(tool::join_path(root, "tmp/" + source_bucket)); !made) {
        LOG_ERROR(fixed_texts::kMkdirError, made.error().message);
        return RecordOutcome::done;
    }
    // Lower case lets ".JPG" and ".Mp4" match the comparisons below.
    const std::string extension = platform::ascii_lower(structs::key_extension(key));
    const bool picture = structs::is_picture_extension(extension);
    // Declared outside the download branch because thumbnail_bytes reads the body through a view
    // later on.
    platform::http_client::PooledBytes bytes;
    std::int64_t orientation = 0;
    if (picture) {
        // Signed for the event's storage server: a redirect elsewhere is not followed.
        const auto options = picture_download(settings, settings.download_timeout);
        auto& http = platform::http_client::general();
        auto reply = http.get(*url, options);
        if (!reply) {
            LOG_ERROR(fixed_texts::kDownError, reply.error().message);
            // No status came back at all, so a later try may succeed.
            return RecordOutcome::retry;
        }
        // The body is wrapped before the status check, so the error return below also releases it
        // through the wrapper.
        bytes = platform::http_client::PooledBytes(&http.receive_buffers(), std::move(reply->body));
        if (reply->status != 200) {
            LOG_ERROR(fixed_texts::kDownLoadFail, reply->status);
            // Any status but 200 ends here: a 503 is worth a retry, a 404 is not.
            return transient_status(reply->status);
        }
        orientation = readOrientation(bytes.bytes());
    }

    PictureThumbnail thumbnail;
    if (picture) {
        auto made = thumbnail_bytes(settings, gate, bytes.bytes(), extension, orientation);
        if (!made) {
            log_picture_failure(made.error(), log_name);
            // Pictures that cannot be decoded or encoded are not tried again.
            return RecordOutcome::done;
        }
        thumbnail = std::move(*made);
    } else if (extension == ".mp4") {
        // Videos are not downloaded here; the capture reads the signed URL itself, under the time
        // and pixel limits of the settings and a slot of the same gate.
        auto frame = LoadVideoFrame(*url, kVideoFrame, video_frame_limits(settings, gate));
        if (!frame) {
            LOG_ERROR(fixed_texts::kGetVideFrameError, log_name, frame.error().message);
            return RecordOutcome::done;
        }
        // The frame is stored as captured; the storage server labels it.
        thumbnail.bytes = std::move(*frame);
    } else {
        LOG_INFO(fixed_texts::kUnsupportFileType, outside_text(extension, 256));
        // An unsupported type is not a failure, so the default result has to be replaced.
        outcome.result = ThumbResult::skipped;
        return RecordOutcome::done;
    }

    const std::string stored_key = thumb_key(key, extension);
    if (auto put =
            client->put_object(target_bucket, stored_key, thumbnail.bytes, thumbnail.content_type);
        !put) {
        LOG_ERROR(fixed_texts::kUploadError, log_name, put.error().message);
        // The upload can fail for a passing reason, so unlike the picture work it may ask for a
        // retry.
        return transient_failure(put.error());
    }
    LOG_INFO(fixed_texts::kThumbSuccess, outside_text(stored_key, 1024));
    // Set only once the upload has succeeded; setting it earlier would count failed uploads as
    // made.
    outcome.result = ThumbResult::made;
    return RecordOutcome::done;
}

RecordOutcome DelThumb(const Settings& settings, const structs::Records& record) {
    ThumbResult ignored{};
    return DelThumb(settings, record, ignored);
}

RecordOutcome DelThumb(const Settings& settings, const structs::Records& record,
                       ThumbResult& result) {
    OutcomeCount outcome(result);
    auto client = newOriginClient(settings.allowed_origins, record);
    if (!client) {
        return RecordOutcome::done;
    }
    const std::string& target_bucket = settings.thumbbucket;
    const std::string key = structs::unescaped_key(record.S3.Object.Key);
    const std::string extension = platform::ascii_lower(structs::key_extension(key));
    // Must be the same mapping ThumbImg stores under, or the deletion would miss the thumbnail:
    // removing "clip.mp4" deletes "clip.mp4.png".
    const std::string stored_key = thumb_key(key, extension);
    if (auto deleted = client->delete_object(target_bucket, stored_key); !deleted) {
        LOG_ERROR(fixed_texts::kDeleteThumbErr, deleted.error().message);
        // The result is still failed at this point, whether or not a retry is asked for.
        return transient_failure(deleted.error());
    }
    LOG_INFO(fixed_texts::kDeleteThumbSuccess, outside_text(stored_key, 1024));
    outcome.result = ThumbResult::removed;
    return RecordOutcome::done;
}

} // namespace service
