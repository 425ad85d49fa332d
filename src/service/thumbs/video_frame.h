#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/sizes.h"
#include "platform/image/work_gate.h"

namespace service {

struct Settings;

// The frame of a video (counted from 0) that becomes its still: thumbnails and the proxy's.
inline constexpr std::int64_t kVideoFrame = 10;

// How long ffmpeg may run, how much it may write before we stop it, the address space it may
// map and the largest picture it may decode.
struct VideoFrameLimits {
    std::chrono::milliseconds time_limit{std::chrono::seconds(120)};
    std::size_t output_limit = 64 * platform::kMiB;
    // A 4K video needs under 600 MiB with one decoding thread; an allocation beyond this ends
    // ffmpeg with an error instead of taking the machine's memory.
    std::uint64_t address_space = 1024 * platform::kMiB;
    std::uint64_t max_pixels = 268402689;
    // The admission to picture work a capture takes a slot of while ffmpeg runs; none: the
    // capture is not counted as picture work.
    platform::image::WorkGate* gate = nullptr;
};

// The limits of the configuration: `ffmpeg_timeout` seconds (120 when unset or not positive),
// 64 MiB of output, 1 GiB of address space, `max_source_pixels` pixels a frame, a slot of `gate`.
VideoFrameLimits video_frame_limits(const Settings& settings, platform::image::WorkGate& gate);

// ffmpeg's filter that keeps the frames from index `frame` on, named s0:
// "[0]select=gte(n\,10)[s0]" for 10.
std::string frame_select_filter(std::int64_t frame);

// The arguments after "ffmpeg" that write frame `frame` of `url` as one JPEG to standard
// output: options that keep ffmpeg to web protocols, the video containers we take, no redirect
// of its own, one decoding thread and frames of at most `max_pixels` (up to INT_MAX), then the
// fifteen of the capture ("-i", the URL, ... "pipe:").
std::vector<std::string> video_frame_arguments(const std::string& url, std::int64_t frame,
                                               std::uint64_t max_pixels = 268402689);

// Whether ffmpeg may be given `url`: only http:// and https:// (scheme in any case), so a URL
// from a request can never make it read a local file or another protocol.
bool video_url_allowed(std::string_view url);

// The JPEG of frame `frame` (counted from 0) of the video at `url`, captured by the ffmpeg
// program found on PATH; the buffer belongs to the caller. The URL's redirects are followed
// first by the general client, within the URL's own origin, and ffmpeg gets the URL where they
// end. Writes the command line (the URL without its query) to standard error; ffmpeg's own
// standard error goes to our standard output. Errors: a URL that is not http/https (nothing is
// started), the client's (no reply, a redirect to another origin), ffmpeg missing, "exit
// status N", a time limit or output bound overrun, and "Get video frame image error, empty
// return." when ffmpeg wrote nothing.
platform::Result<std::string> LoadVideoFrame(const std::string& url, std::int64_t frame,
                                             const VideoFrameLimits& limits = {});

} // namespace service
