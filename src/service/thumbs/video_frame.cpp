#include "service/thumbs/video_frame.h"

#include <cstring>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "fixed_texts.h"
#include "platform/core/text.h"
#include "platform/http_client/http_client.h"
#include "platform/process/process.h"
#include "service/image_work.h"
#include "service/settings.h"

namespace service {

namespace {

// httpproxy is the tunnel of an https URL through the proxy of HTTPS_PROXY: it reaches the same
// host and port as the URL.
constexpr std::string_view kVideoProtocols = "http,https,tcp,tls,httpproxy";
// The demuxers of MP4/QuickTime (and their 3GP kin) and of Matroska/WebM.
constexpr std::string_view kVideoContainers = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm";

// Backslash before the characters that ffmpeg's filter graph syntax gives a meaning.
std::string escape_filter(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == '\\' || c == '\'' || c == '[' || c == ']' || c == ',' || c == ';') {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return platform::ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// "yyyy/mm/dd hh:mm:ss compiled command: ffmpeg ...", the URL cut at "?": presigned URLs carry
// their signature in the query.
std::string command_line(const std::vector<std::string>& args) {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    std::string line = fmt::format(fixed_texts::kCompiledCommand, stamp);
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (i > 0 && args[i - 1] == "-i") {
            arg = arg.substr(0, arg.find('?'));
        }
        line += ' ';
        line += arg;
    }
    line += '\n';
    return line;
}

// "signal: killed" for a program that a signal ended.
std::string signal_text(int sig) {
    const char* descr = ::sigdescr_np(sig);
    std::string text = descr != nullptr ? descr : fmt::format("signal {}", sig);
    if (!text.empty()) {
        text[0] = platform::ascii_lower_char(text[0]);
    }
    return "signal: " + text;
}

} // namespace

VideoFrameLimits video_frame_limits(const Settings& settings, platform::image::WorkGate& gate) {
    VideoFrameLimits limits;
    limits.gate = &gate;
    limits.time_limit = settings.ffmpeg_timeout;
    limits.max_pixels = settings.max_source_pixels;
    return limits;
}

std::string frame_select_filter(std::int64_t frame) {
    return "[0]" + escape_filter(fmt::format("select=gte(n,{})", frame)) + "[s0]";
}

std::vector<std::string> video_frame_arguments(const std::string& url, std::int64_t frame,
                                               std::uint64_t max_pixels) {
    const std::uint64_t pixels =
        std::min<std::uint64_t>(max_pixels, std::numeric_limits<int>::max());
    // ffmpeg reads only the web (no file:, concat:, subfile:, data:), only the containers we
    // take (no playlist or concat list that names other places), and follows no redirect: the
    // chain was followed and checked before it starts. One decoding thread, as a capture holds
    // one image slot (one core's work); it also keeps the address space from growing with the
    // machine's cores.
    std::vector<std::string> args = {
        "-protocol_whitelist",
        std::string(kVideoProtocols),
        "-format_whitelist",
        std::string(kVideoContainers),
        "-max_redirects",
        "0",
        "-threads",
        "1",
        "-max_pixels",
        std::to_string(pixels),
    };
    // The capture: frame `frame` as one JPEG on standard output.
    const std::vector<std::string> capture = {
        "-i",
        url,
        "-filter_complex",
        frame_select_filter(frame),
        "-map",
        "[s0]",
        "-f",
        "image2",
        "-loglevel",
        "quiet",
        "-vcodec",
        "mjpeg",
        "-vframes",
        "1",
        "pipe:",
    };
    args.insert(args.end(), capture.begin(), capture.end());
    return args;
}

bool video_url_allowed(std::string_view url) {
    return starts_with_nocase(url, "http://") || starts_with_nocase(url, "https://");
}

platform::Result<std::string> LoadVideoFrame(const std::string& url, std::int64_t frame,
                                             const VideoFrameLimits& limits) {
    if (!video_url_allowed(url)) {
        return platform::fail("video URL refused: only http:// and https:// URLs are read");
    }
    // ffmpeg would follow any redirect on its own: we follow the chain, within the URL's own
    // origin, and hand ffmpeg where it ends.
    const auto start = std::chrono::steady_clock::now();
    platform::http_client::GetOptions probe;
    probe.same_origin_only = true;
    probe.headers_only = true;
    probe.time_limit = limits.time_limit;
    auto reached = platform::http_client::general().get(url, probe);
    if (!reached) {
        return tl::unexpected(reached.error());
    }
    const auto left = std::max(std::chrono::milliseconds(1),
                               std::chrono::ceil<std::chrono::milliseconds>(
                                   limits.time_limit - (std::chrono::steady_clock::now() - start)));
    std::vector<std::string> argv = video_frame_arguments(reached->url, frame, limits.max_pixels);
    std::fputs(command_line(argv).c_str(), stderr);
    argv.insert(argv.begin(), "ffmpeg");

    platform::process::Options options;
    options.output_limit = limits.output_limit;
    options.error_output = platform::process::ErrorOutput::to_our_stdout;
    options.time_limit = left;
    options.address_space_limit = limits.address_space;
    // A capture decodes like any picture work and takes one of its slots while it runs.
    platform::Result<platform::process::Outcome> outcome;
    {
        std::optional<ImageWorkSlot> slot;
        if (limits.gate != nullptr) {
            slot.emplace(*limits.gate);
        }
        outcome = platform::process::run(argv, options);
    }
    if (!outcome) {
        return tl::unexpected(outcome.error());
    }
    if (outcome->timed_out) {
        return platform::fail(
            fmt::format("ffmpeg did not finish within {:g} s and was stopped",
                        std::chrono::duration<double>(limits.time_limit).count()));
    }
    if (outcome->output_truncated) {
        return platform::fail(
            fmt::format("ffmpeg wrote more than {} bytes and was stopped", limits.output_limit));
    }
    if (outcome->signal != 0) {
        return platform::fail(signal_text(outcome->signal));
    }
    if (outcome->exit_code != 0) {
        return platform::fail(fmt::format("exit status {}", outcome->exit_code));
    }
    if (outcome->out.empty()) {
        return platform::fail(fixed_texts::kEmptyVideoFrame);
    }
    return std::move(outcome->out);
}

} // namespace service
