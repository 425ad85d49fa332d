#pragma once

// Event forwarding: creation records get the sizes of their pictures, then every notification is
// posted to `callback_url` in the background.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/error.h"
#include "platform/http_client/callback_sender.h"
#include "platform/image/picture.h"
#include "platform/image/work_gate.h"
#include "structs/minio_param.h"

namespace service {

struct Settings;

// What forwarding uses of one service run: the admission to picture work its measuring goes
// through, and the sender every callback shares.
struct Forwarding {
    platform::image::WorkGate& gate;
    platform::http_client::CallbackSender& sender;
};

// Called by the webhook, on its own request, for every notification it decoded. For
// "ObjectCreated" with records: each record lacking
// XAmzMetaWidth or XAmzMetaHeight (with `callback_thumbhash`, every record) is presigned and,
// for .jpg/.jpeg/.png keys, downloaded (at most `enrich_timeout` seconds, default 15) and
// measured; a picture that decodes whole gets both sizes of its stored pixel grid written into
// `param` where one lacked, and with `callback_thumbhash` its ThumbHash (of the upright
// picture, from the same decode) as XAmzMetaThumbhash. The notification is then re-encoded and
// posted. For "ObjectRemoved" with records, `body` is posted byte for byte. Anything else posts
// nothing. With `callback_url` empty nothing is posted, but creations are still measured.
void Request(const Settings& settings, const Forwarding& forwarding, structs::MinioParam& param,
             const std::string& body);

// Queues a POST of `body` to `url` on `sender` and returns at once; the outcome is only logged.
// A POST that finds the waiting line full is logged as a timeout and dropped.
void Callback(platform::http_client::CallbackSender& sender, const std::string& url,
              std::string body);

// A presigned GET URL of the record's object, or empty text (after the storage client's own
// error line) when none could be made.
std::string getMinioSignedUrl(const Settings& settings, const structs::Records& record);

// The sender the callbacks of one service run share: `callback_max_in_flight` (default 256)
// POSTs at once and a line of 10000 waiting.
std::unique_ptr<platform::http_client::CallbackSender>
make_callback_sender(const Settings& settings);

// Lets the callbacks waiting or under way on `sender` finish within `grace`, then gives up the
// rest (logged). For the end of the process.
void StopCallbacks(platform::http_client::CallbackSender& sender, std::chrono::milliseconds grace);

// What enrichment learns of a picture's bytes: its stored size (a GIF's by its logical screen,
// as browsers show it) and, when asked, its placeholder.
struct Measured {
    platform::image::Size size;
    std::optional<std::string> thumbhash; // ThumbHash of the upright picture, base64
};

// Measures downloaded picture bytes of at most `max_pixels` pixels: from the header when it can be
// trusted (a whole PNG, JPEG or GIF) and no placeholder is asked for, else once all of it decodes,
// in a slot of picture work and before `deadline`. With `placeholder`, the same decode (reduced as
// it reads to thumbhash::kMaxSide) gives the ThumbHash. The decode is admitted by `gate`.
platform::Result<Measured> measure_picture(platform::image::WorkGate& gate,
                                           const std::string& bytes, std::uint64_t max_pixels,
                                           std::chrono::steady_clock::time_point deadline,
                                           bool placeholder);

// The configured limits of forwarding.
struct ForwardLimits {
    std::chrono::seconds enrich_timeout{15};
    std::size_t callback_max_in_flight = 256;
};
ForwardLimits forward_limits(const Settings& settings);

} // namespace service
