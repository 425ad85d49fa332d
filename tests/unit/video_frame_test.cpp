/*
 * Checks the capture of one video frame as a JPEG through ffmpeg, in three layers. Plain tests
 * cover the filter text, the argument list, the URL rule and the configured limits.
 * VideoFrameFakeTest puts a shell script named ffmpeg first on PATH, so that LoadVideoFrame can be
 * tested for each way the program may end and for what it was given. IntegrationVideoFrameTest
 * runs the real program against a clip served over local HTTP. In the last two, control goes from
 * LoadVideoFrame through redirects to the child process and back as bytes or an error message.
 */
#include "service/thumbs/video_frame.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/config/config.h"
#include "platform/process/process.h"
#include "service/image_work.h"
#include "service/service_metrics.h"
#include "service/settings.h"
#include "support/http_peer.h"
#include "support/pictures.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/settings_keys.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testsupport::HttpPeer;
using testsupport::PeerReply;
using testsupport::PeerRequest;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_file;

// Expected when ffmpeg exits with 0 but writes nothing, both from the script and from a real clip
// that is too short.
constexpr const char* kEmptyReturn = "Get video frame image error, empty return.";

// The newline that ends the text adds no empty last line, so the result can be compared directly
// with an argument list.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// In a filter graph a bare comma separates filters, so the one inside gte() needs a backslash. The
// raw strings show it exactly as ffmpeg receives it. Negative frame numbers pass through
// unchanged.
TEST(VideoFrameTest, SelectFilterEscapesTheExpression) {
    struct Case {
        std::int64_t frame;
        const char* filter;
    } const cases[] = {
        {10, R"([0]select=gte(n\,10)[s0])"},
        {0, R"([0]select=gte(n\,0)[s0])"},
        {-1, R"([0]select=gte(n\,-1)[s0])"},
        {std::numeric_limits<std::int64_t>::max(), R"([0]select=gte(n\,9223372036854775807)[s0])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(service::frame_select_filter(c.frame), c.filter);
    }
}

TEST(VideoFrameTest, SafetyOptionsThenTheFifteenArgumentsInOrder) {
    const std::string url = "https://h/v.mp4?X-Amz-Signature=s&a=b";
    // Order matters because ffmpeg applies options to the next file named: the five pairs before
    // "-i" restrict the input, and those after it describe the output. Without a third argument
    // the pixel limit is 268402689, at index 9.
    const std::vector<std::string> expected{"-protocol_whitelist",
                                            "http,https,tcp,tls,httpproxy",
                                            "-format_whitelist",
                                            "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm",
                                            "-max_redirects",
                                            "0",
                                            "-threads",
                                            "1",
                                            "-max_pixels",
                                            "268402689",
                                            "-i",
                                            url,
                                            "-filter_complex",
                                            R"([0]select=gte(n\,10)[s0])",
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
                                            "pipe:"};
    EXPECT_EQ(service::video_frame_arguments(url, 10), expected);
    // ffmpeg takes the pixel limit as an int.
    EXPECT_EQ(service::video_frame_arguments(url, 10, 1ULL << 40).at(9), "2147483647");
    EXPECT_EQ(service::video_frame_arguments(url, 10, 4096).at(9), "4096");
}

TEST(VideoFrameTest, OnlyWebUrlsAreAllowed) {
    struct Case {
        const char* url;
        bool allowed;
    } const cases[] = {
        {"http://h/v.mp4", true},
        {"https://h/v.mp4", true},
        {"HTTPS://h/v.mp4", true},
        {"hTtP://h/v.mp4", true},
        {"file:///etc/passwd", false},
        {"/etc/passwd", false},
        {"v.mp4", false},
        {"ftp://h/v.mp4", false},
        {"concat:http://h/a.mp4|http://h/b.mp4", false},
        {"subfile,,start,0,end,0,,:http://h/v.mp4", false},
        {"-i", false},
        {" http://h/v.mp4", false},
        {"http:/h/v.mp4", false},
        {"httpx://h", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(service::video_url_allowed(c.url), c.allowed);
    }
}

// A stand-in ffmpeg first on PATH: it writes its arguments, one a line, to "args" beside it
// and then runs the test's script body.
class VideoFrameFakeTest : public ::testing::Test {
protected:
    // A capture holds an image slot, and a slot's end clears the image library's thread state.
    void SetUp() override { testsupport::start_images(); }
    // May be called again within a test to change the body. The arguments are written before the
    // body runs, so they are recorded even if it fails or kills itself, and ">" replaces those of
    // an earlier run. The path stands in single quotes and so must not contain one.
    void install_fake(const std::string& body) {
        fs::create_directories(bin());
        write_file(bin() / "ffmpeg", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_file().string() +
                                         "'\n" + body + "\n");
        fs::permissions(bin() / "ffmpeg", fs::perms::owner_all);
    }
    fs::path bin() const { return tmp_.path() / "bin"; }
    fs::path args_file() const { return tmp_.path() / "args"; }
    // Empty when the script has not run since the file was last removed.
    std::vector<std::string> received() const {
        return fs::exists(args_file()) ? lines_of(testsupport::read_file(args_file()))
                                       : std::vector<std::string>{};
    }

    // The video's server: "/hop" redirects within itself, "/away" to another place.
    HttpPeer elsewhere_{[](const PeerRequest&) { return PeerReply{200, {}, "video"}; }};
    HttpPeer upstream_{[this](const PeerRequest& r) {
        PeerReply reply{302, {}, ""};
        if (r.target == "/hop") {
            reply.headers.emplace_back("Location", "/clip.mp4?sig=2");
        } else if (r.target == "/away") {
            reply.headers.emplace_back("Location", elsewhere_.url("/clip.mp4"));
        } else {
            reply = PeerReply{200, {}, "video"};
        }
        return reply;
    }};
    // The order of these three members matters: bin() needs tmp_, and the old PATH must be read
    // before path_ replaces it. Keeping the old value at the end lets the script find tools such
    // as sleep and head.
    TempDir tmp_{"gbffmpeg"};
    const char* old_path_ = std::getenv("PATH");
    ScopedEnv path_{"PATH", bin().string() + ":" + (old_path_ != nullptr ? old_path_ : "")};
};

TEST_F(VideoFrameFakeTest, HowFfmpegEndsDecidesTheResult) {
    struct Case {
        const char* name;
        const char* body;
        const char* error; // nullptr: the bytes below come back
        const char* bytes;
    } const cases[] = {
        {"frame", R"(printf '\377\330frame\377\331')", nullptr,
         "\xff\xd8"
         "frame\xff\xd9"},
        {"bytes then exit 1", R"(printf '\377\330frame'; exit 1)", "exit status 1", nullptr},
        {"exit 8", "exit 8", "exit status 8", nullptr},
        {"nothing", "exit 0", kEmptyReturn, nullptr},
        {"killed", "kill -KILL $$", "signal: killed", nullptr},
    };
    const std::string url = upstream_.url("/clip.mp4?X-Amz-Signature=abc&x=1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        install_fake(c.body);
        // Removed each round so that arguments left by the previous case cannot satisfy the check
        // below.
        fs::remove(args_file());
        auto frame = service::LoadVideoFrame(url, 10);
        if (c.error != nullptr) {
            ASSERT_FALSE(frame);
            EXPECT_EQ(frame.error().message, c.error);
        } else {
            ASSERT_TRUE(frame) << frame.error().message;
            EXPECT_EQ(*frame, c.bytes);
        }
        EXPECT_EQ(received(), service::video_frame_arguments(url, 10));
    }
}

TEST_F(VideoFrameFakeTest, CommandLineOnStderrWithoutTheQuery) {
    install_fake("echo ffmpeg-says >&2; printf x");
    const std::string url = upstream_.url("/a%20b/clip.mp4?X-Amz-Signature=secret");
    // Capturing works on file descriptors, so it also catches what the child process writes. Both
    // captures are ended before the first ASSERT, which could otherwise return with the output
    // still redirected.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto frame = service::LoadVideoFrame(url, 10);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(frame) << frame.error().message;

    // The match must cover all of stderr, so one extra line fails it. The address ends at
    // "clip.mp4", without the query and its signature, and the "%20" stays encoded.
    const std::regex line(
        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d compiled command: ffmpeg -protocol_whitelist )"
        R"(http,https,tcp,tls,httpproxy -format_whitelist mov,mp4,m4a,3gp,3g2,mj2,matroska,webm )"
        R"(-max_redirects 0 -threads 1 -max_pixels 268402689 )"
        R"(-i http://127\.0\.0\.1:\d+/a%20b/clip\.mp4 )"
        R"(-filter_complex \[0\]select=gte\(n\\,10\)\[s0\] -map \[s0\] -f image2 -loglevel quiet )"
        R"(-vcodec mjpeg -vframes 1 pipe:\n)");
    EXPECT_TRUE(std::regex_match(err, line)) << err;
    EXPECT_EQ(received().at(11), url); // the program still gets the whole URL
    EXPECT_NE(out.find("ffmpeg-says"), std::string::npos) << "ffmpeg's stderr goes to our stdout";
}

TEST_F(VideoFrameFakeTest, NonWebUrlStartsNothing) {
    install_fake("printf x");
    for (const char* url : {"file:///etc/passwd", "/tmp/v.mp4", "concat:http://h/v.mp4"}) {
        SCOPED_TRACE(url);
        auto frame = service::LoadVideoFrame(url, 10);
        ASSERT_FALSE(frame);
        // The script records its arguments first thing, so a missing file means that no process
        // was started.
        EXPECT_NE(frame.error().message.find("http"), std::string::npos);
        EXPECT_FALSE(fs::exists(args_file()));
    }
}

TEST_F(VideoFrameFakeTest, MissingFfmpegIsNamed) {
    fs::create_directories(bin());
    // PATH now names only an existing directory without ffmpeg, so an installed one cannot be
    // found instead.
    ScopedEnv only_bin("PATH", bin().string());
    auto frame = service::LoadVideoFrame(upstream_.url("/v.mp4"), 10);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().message, "exec: \"ffmpeg\": executable file not found in $PATH");
}

TEST_F(VideoFrameFakeTest, TimeAndOutputAreBounded) {
    service::VideoFrameLimits limits;
    limits.time_limit = milliseconds(300);
    // With exec the sleep takes the place of the shell, so stopping the process stops the sleep
    // itself. The 10 seconds allowed below lie well between the 0.3 s limit and the 30 s sleep.
    install_fake("exec sleep 30");
    const auto start = std::chrono::steady_clock::now();
    auto slow = service::LoadVideoFrame(upstream_.url("/v.mp4"), 10, limits);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().message, "ffmpeg did not finish within 0.3 s and was stopped");

    // Raised so that time cannot run out first; 5000 bytes against a limit of 1000 must then be
    // what ends the run.
    limits.time_limit = std::chrono::seconds(20);
    limits.output_limit = 1000;
    install_fake("head -c 5000 /dev/zero");
    auto big = service::LoadVideoFrame(upstream_.url("/v.mp4"), 10, limits);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message, "ffmpeg wrote more than 1000 bytes and was stopped");
}

TEST_F(VideoFrameFakeTest, RedirectsAreFollowedBeforeFfmpegAndOnlyWithinTheOrigin) {
    install_fake("printf x");
    auto followed = service::LoadVideoFrame(upstream_.url("/hop"), 10);
    ASSERT_TRUE(followed) << followed.error().message;
    // The script is given the final address with the query from the Location header, not "/hop".
    EXPECT_EQ(received(), service::video_frame_arguments(upstream_.url("/clip.mp4?sig=2"), 10));

    fs::remove(args_file());
    auto away = service::LoadVideoFrame(upstream_.url("/away"), 10);
    ASSERT_FALSE(away);
    EXPECT_NE(away.error().message.find("refused"), std::string::npos) << away.error().message;
    EXPECT_FALSE(fs::exists(args_file())) << "ffmpeg was started";
    // The refusal comes before any connection to the other server, not after a fetch.
    EXPECT_EQ(elsewhere_.accepted(), 0);
}

TEST_F(VideoFrameFakeTest, CaptureHoldsAnImageSlotWhileItRuns) {
    // The stand-in waits until the test has looked, so the look falls within the run.
    const fs::path looked = tmp_.path() / "looked";
    install_fake("while [ ! -e '" + looked.string() + "' ]; do sleep 0.05; done; printf x");
    const platform::metrics::Gauge& running = service::service_metrics().image_work_running;
    // The gauge is compared with its earlier value, not with zero, so counts from elsewhere do not
    // matter.
    const double before = running.value();
    double during = before;
    // LoadVideoFrame blocks this thread until the script ends, so a second thread has to read the
    // gauge. It writes the file even if the wait times out, since the script would otherwise go on
    // looping until its own time limit.
    std::thread watcher([&] {
        testsupport::eventually([&] { return running.value() > before; }, std::chrono::seconds(20));
        during = running.value();
        write_file(looked, "");
    });
    const auto gate = service::make_image_gate(testsupport::settings_from(""));
    service::VideoFrameLimits limits;
    limits.gate = gate.get();
    auto frame = service::LoadVideoFrame(upstream_.url("/v.mp4"), 10, limits);
    // Must come before the ASSERT: leaving the test with an unjoined thread would end the program.
    // The join also makes "during" ready to read.
    watcher.join();
    ASSERT_TRUE(frame) << frame.error().message;
    EXPECT_EQ(during, before + 1);
    EXPECT_EQ(running.value(), before);
}

TEST(VideoFrameTest, LimitsComeFromTheConfiguration) {
    struct Case {
        const char* value; // nullptr: key absent
        long long seconds;
    } const cases[] = {
        {nullptr, 120}, {"5", 5}, {"600", 600}, {"0", 120}, {"-3", 120}, {"soon", 120},
    };
    const auto gate = service::make_image_gate(testsupport::settings_with({}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(absent)");
        const auto limits = service::video_frame_limits(
            c.value == nullptr ? testsupport::settings_with({})
                               : testsupport::settings_with({{"ffmpeg_timeout", c.value}}),
            *gate);
        EXPECT_EQ(limits.time_limit, std::chrono::seconds(c.seconds));
        EXPECT_EQ(limits.output_limit, 64U * 1024 * 1024);
        // The limits point to the caller's gate and do not own it, so it has to outlive them.
        EXPECT_EQ(limits.gate, gate.get());
    }
}

// The real ffmpeg reading a 20-frame clip from a small HTTP server on 127.0.0.1.
class IntegrationVideoFrameTest : public ::testing::Test {
protected:
    // Makes the clip and starts the server once for the whole suite. The clip comes first, so a
    // failure there leaves server_ null, which SetUp checks before each test. Waiting for the port
    // keeps the first request from arriving before the server listens.
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>("gbvideo");
        auto made = platform::process::run(
            {"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10",
             "-frames:v", "20", "-pix_fmt", "yuv420p", (dir_->path() / "clip.mp4").string()},
            {});
        ASSERT_TRUE(made && made->exited_cleanly()) << (made ? made->err : made.error().message);
        port_ = testsupport::free_port();
        testsupport::ChildProcess::Options options;
        options.stdout_file = dir_->path() / "server.log";
        options.stderr_file = dir_->path() / "server.log";
        server_ = std::make_unique<testsupport::ChildProcess>(testsupport::ChildProcess::spawn(
            {"python3", "-m", "http.server", std::to_string(port_), "--bind", "127.0.0.1",
             "--directory", dir_->path().string()},
            options));
        ASSERT_TRUE(testsupport::wait_for_port(port_, std::chrono::seconds(20)));
    }
    static void TearDownTestSuite() {
        // The server goes first because it serves files from the directory removed next.
        server_.reset();
        dir_.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(server_ && dir_) << "suite set-up failed";
        testsupport::start_images();
    }

    static std::string url(const std::string& name) {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
    }

    static inline std::unique_ptr<TempDir> dir_;
    static inline std::unique_ptr<testsupport::ChildProcess> server_;
    static inline unsigned short port_ = 0;
};

// The length test comes first, so that size() - 2 cannot wrap around on a short string.
bool looks_like_jpeg(const std::string& bytes) {
    return bytes.size() > 4 && bytes.compare(0, 2, "\xff\xd8") == 0 &&
           bytes.compare(bytes.size() - 2, 2, "\xff\xd9") == 0;
}

TEST_F(IntegrationVideoFrameTest, CapturesTheChosenFrameAsJpeg) {
    auto tenth = service::LoadVideoFrame(url("clip.mp4"), 10);
    ASSERT_TRUE(tenth) << tenth.error().message;
    EXPECT_TRUE(looks_like_jpeg(*tenth));

    // The server ignores the query when it looks up the file, so this is the same clip read at
    // frame 0.
    auto first = service::LoadVideoFrame(url("clip.mp4") + "?query=ignored", 0);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(looks_like_jpeg(*first));
    EXPECT_NE(*first, *tenth); // the test pattern moves from frame to frame
}

TEST_F(IntegrationVideoFrameTest, PixelAndAddressSpaceLimitsReachFfmpeg) {
    // The clip's 64 x 48 frames pass a limit of their size and fail a smaller one; an address
    // space too small for ffmpeg's own libraries fails it before it reads anything.
    struct Case {
        const char* name;
        std::uint64_t max_pixels;
        std::uint64_t address_space;
        bool captured;
    } const cases[] = {
        {"fits", 64 * 48, 1024ULL << 20, true},
        {"too many pixels", 64 * 48 - 1, 1024ULL << 20, false},
        {"too little memory", 268402689, 16ULL << 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service::VideoFrameLimits limits;
        limits.max_pixels = c.max_pixels;
        limits.address_space = c.address_space;
        auto frame = service::LoadVideoFrame(url("clip.mp4"), 10, limits);
        EXPECT_EQ(frame.has_value(), c.captured) << (frame ? "" : frame.error().message);
    }
}

TEST_F(IntegrationVideoFrameTest, FailuresOfTheVideo) {
    // Frames are numbered 0 to 19, so gte(n,100) never holds. ffmpeg still exits with 0 but writes
    // no picture.
    auto past_the_end = service::LoadVideoFrame(url("clip.mp4"), 100);
    ASSERT_FALSE(past_the_end);
    EXPECT_EQ(past_the_end.error().message, kEmptyReturn);

    auto missing = service::LoadVideoFrame(url("missing.mp4"), 10);
    ASSERT_FALSE(missing);
    // Finding the text at position 0 means the message starts with it; the status number itself is
    // left open.
    EXPECT_EQ(missing.error().message.rfind("exit status ", 0), 0U) << missing.error().message;
}

} // namespace
