/*
 * Encodes generated pictures twice, once with rgba_to_thumbhash and once with a Node script, and
 * demands equal hashes. picture() builds the pixels from a seed, and reference_hashes() passes
 * them to the script in a text file and reads one hash per output line. The two lists are matched
 * by position, so the order of the pictures must be kept. A second test covers input the encoder
 * turns down.
 */
#include "platform/thumbhash/thumbhash.h"

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/process.h"

namespace {

struct Picture {
    int w;
    int h;
    bool alpha; // varying alpha, else opaque
    std::vector<std::uint8_t> rgba;
};

// Gradients with some noise: every DCT term carries something.
Picture picture(int w, int h, bool alpha, std::uint32_t seed) {
    Picture made{w, h, alpha, {}};
    // The state wraps modulo 2^32, so a seed gives the same pixels on each run. Alpha draws no
    // noise, so the flag leaves the colours unchanged.
    std::uint32_t state = seed;
    auto noise = [&state] {
        state = state * 1664525U + 1013904223U;
        return static_cast<int>(state >> 27U); // 0..31
    };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Noise can push a sum past 255 and the modulo wraps it: x = 99 at w = 100 gives 252,
            // and with noise 31 the sum 283 is stored as 27.
            made.rgba.push_back(static_cast<std::uint8_t>((x * 255 / w + noise()) % 256));
            made.rgba.push_back(static_cast<std::uint8_t>((y * 255 / h + noise()) % 256));
            made.rgba.push_back(static_cast<std::uint8_t>(((x + y) * 97 + noise()) % 256));
            made.rgba.push_back(alpha ? static_cast<std::uint8_t>((x * 7 + y * 3) % 256) : 255);
        }
    }
    return made;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (auto byte : bytes) {
        text += fmt::format("{:02x}", byte);
    }
    return text;
}

// The same pictures through the reference encoder (the thumbhash npm package under node).
std::vector<std::string> reference_hashes(const std::vector<Picture>& pictures) {
    testsupport::TempDir dir("gbthumbhash");
    std::string input;
    for (const auto& p : pictures) {
        input += fmt::format("{} {} {}\n", p.w, p.h, hex(p.rgba));
    }
    testsupport::write_file(dir.path() / "input", input);
    testsupport::ChildProcess::Options options;
    options.stdout_file = dir.path() / "output";
    auto node = testsupport::ChildProcess::spawn(
        {"node", (testsupport::source_dir() / "tests/tools/thumbhash.mjs").string(),
         (dir.path() / "input").string()},
        options);
    // ASSERT needs a void function, so this is EXPECT; the caller's size check stops the test.
    // Waiting first also means the output file is complete when read.
    EXPECT_EQ(node.wait(std::chrono::seconds(60)), 0);
    std::vector<std::string> hashes;
    std::string output = testsupport::read_file(dir.path() / "output");
    for (std::size_t at = 0; at < output.size();) {
        const auto end = output.find('\n', at);
        hashes.push_back(output.substr(at, end - at));
        // The last hash is kept without a final newline, and a final newline adds no empty entry.
        at = end == std::string::npos ? output.size() : end + 1;
    }
    return hashes;
}

TEST(ThumbHash, MatchesTheReferenceEncoderByteForByte) {
    const std::vector<Picture> pictures{
        picture(100, 75, false, 1), picture(30, 100, false, 2), picture(100, 100, false, 3),
        picture(1, 1, false, 4),    picture(64, 40, true, 5),   picture(7, 90, true, 6),
        picture(3, 2, false, 7),
    };
    const auto expected = reference_hashes(pictures);
    ASSERT_EQ(expected.size(), pictures.size());
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const auto& p = pictures[i];
        SCOPED_TRACE(fmt::format("{}x{}{}", p.w, p.h, p.alpha ? " with alpha" : ""));
        auto hash = platform::thumbhash::rgba_to_thumbhash(p.w, p.h, p.rgba);
        ASSERT_TRUE(hash) << hash.error().message;
        EXPECT_EQ(hex(*hash), expected[i]);
    }
}

TEST(ThumbHash, RefusesSidesBeyondTheLimitAndBytesThatDoNotFit) {
    // 404 bytes fit 101 x 1 exactly, so only the side can be refused; 10 x 10 needs 400 and gets 4
    // too many.
    const std::vector<std::uint8_t> bytes(101 * 4, 255);
    EXPECT_FALSE(platform::thumbhash::rgba_to_thumbhash(101, 1, bytes));
    EXPECT_FALSE(platform::thumbhash::rgba_to_thumbhash(0, 0, {}));
    EXPECT_FALSE(platform::thumbhash::rgba_to_thumbhash(10, 10, bytes));
    EXPECT_TRUE(platform::thumbhash::rgba_to_thumbhash(100, 1, std::span(bytes).first(400)));
}

} // namespace
