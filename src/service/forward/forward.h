#pragma once

// Event forwarding: creation records get the sizes of their pictures, then every notification is
// posted to `callback_url` in the background.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/core/error.h"
#include "platform/http_client/callback_sender.h"
#include "platform/image/picture.h"
#include "structs/minio_param.h"

namespace service {

struct Settings;

// Called by the webhook, on its own request, for every notification it decoded. Nothing at all
// when `callback_url` is empty. For "ObjectCreated" with records: each record lacking
// XAmzMetaWidth or XAmzMetaHeight (with `callback_thumbhash`, every record) is presigned and,
// for .jpg/.jpeg/.png keys, downloaded (at most `enrich_timeout` seconds, default 15) and
// measured; a picture that decodes whole gets both sizes of its stored pixel grid written into
// `param` where one lacked, and with `callback_thumbhash` its ThumbHash (of the upright
// picture, from the same decode) as XAmzMetaThumbhash. The notification is then re-encoded and
// posted. For "ObjectRemoved" with records, `body` is posted byte for byte. Anything else posts
// nothing.
void Request(const Settings& settings, structs::MinioParam& param, const std::string& body);

// Queues a POST of `body` to `url` on callbackTransport() and returns at once; the outcome is
// only logged. A POST that finds the waiting line full is logged as a timeout and dropped.
void Callback(const std::string& url, std::string body);

// A presigned GET URL of the record's object, or empty text (after the storage client's own
// error line) when none could be made.
std::string getMinioSignedUrl(const Settings& settings, const structs::Records& record);

// The sender every callback shares: made on first use with `callback_max_in_flight` (default
// 256) POSTs at once and a line of 10000 waiting, and never destroyed.
platform::http_client::CallbackSender& callbackTransport();

// Lets the callbacks waiting or under way finish within `grace`, then gives up the rest (logged).
// For the end of the process; a transport never used is not made for this.
void StopCallbacks(std::chrono::milliseconds grace);

// What enrichment learns of a picture's bytes: its stored size (a GIF's by its logical screen,
// as browsers show it) and, when asked, its placeholder.
struct Measured {
    platform::image::Size size;
    std::optional<std::string> thumbhash; // ThumbHash of the upright picture, base64
};

// Measures downloaded picture bytes of at most `max_pixels` pixels: from the header when it can be
// trusted (a whole PNG, JPEG or GIF) and no placeholder is asked for, else once all of it decodes,
// in a slot of picture work and before `deadline`. With `placeholder`, the same decode (reduced as
// it reads to thumbhash::kMaxSide) gives the ThumbHash.
platform::Result<Measured> measure_picture(const std::string& bytes, std::uint64_t max_pixels,
                                           std::chrono::steady_clock::time_point deadline,
                                           bool placeholder);

// The configured limits of forwarding.
struct ForwardLimits {
    std::chrono::seconds enrich_timeout{15};
    std::size_t callback_max_in_flight = 256;
};
ForwardLimits forward_limits(const Settings& settings);

} // namespace service
