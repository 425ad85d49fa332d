/*
 * Checks when a picture's size may be taken from its header alone. Real encoded pictures are
 * damaged in small ways, and trusted_header_size has to return nothing for each damaged one while
 * still reading the whole PNG, JPEG and GIF files. The looser gif_screen_size is checked at the
 * end on a GIF that the strict function refuses.
 */
#include "platform/image/header_size.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/picture_bombs.h"
#include "support/pictures.h"

namespace {

using platform::image::Size;

std::string photo(int width, int height, const char* suffix) {
    testsupport::start_images();
    return testsupport::save(testsupport::photo_like(width, height), suffix);
}

// `jpeg` with the height of its first frame header set to `height`.
std::string with_frame_height(std::string jpeg, unsigned height) {
    // Starts behind the two-byte start marker and steps from segment to segment. A segment's
    // length counts its own two bytes but not the marker's two, so a length of 16 moves on by 18.
    for (std::size_t at = 2; at + 8 < jpeg.size();) {
        const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
        const std::size_t length = static_cast<unsigned char>(jpeg[at + 2]) << 8U |
                                   static_cast<unsigned char>(jpeg[at + 3]);
        // C0 and C2 open baseline and progressive frames. Marker, length and the precision byte
        // take five bytes, so the big-endian height sits at offsets 5 and 6.
        if (marker == 0xC0 || marker == 0xC2) {
            jpeg[at + 5] = static_cast<char>(height >> 8U);
            jpeg[at + 6] = static_cast<char>(height & 0xFFU);
            return jpeg;
        }
        at += 2 + length;
    }
    return {};
}

TEST(HeaderSizeTest, TrustedOnlyForWholeFilesWithHeadersThatCheck) {
    const std::string png = photo(33, 22, ".png");
    const std::string jpeg = photo(40, 30, ".jpg");
    const std::string turned = testsupport::with_app1(
        jpeg, testsupport::exif_block(EXIF_FORMAT_SHORT, 1, 6)); // EXIF before the frame header
    const std::string bomb = testsupport::png_bomb(16383);
    std::string bad_crc = png;
    // Byte 29 is the first of the IHDR checksum: 8 bytes of signature, 4 of length, 4 of type and
    // 13 of data come before it. The size fields stay intact, so just the checksum can give the
    // damage away.
    bad_crc[29] = static_cast<char>(bad_crc[29] ^ 1);
    // The IEND chunk is 12 bytes long, with no data, so cutting 12 bytes removes exactly that
    // chunk, and cutting one byte leaves it incomplete.
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<Size> size;
    } const cases[] = {
        {"png", png, Size{33, 22}},
        {"16383² 16-bit png", bomb, Size{16383, 16383}},
        {"jpeg", jpeg, Size{40, 30}},
        {"jpeg to be turned: the stored grid", turned, Size{40, 30}},
        {"gif screen, not its 1x1 frame", testsupport::gif_on_screen(4000, 4000), Size{4000, 4000}},
        {"png cut", png.substr(0, png.size() - 1), std::nullopt},
        {"png without IEND", png.substr(0, png.size() - 12), std::nullopt},
        {"png with a bad IHDR CRC", bad_crc, std::nullopt},
        {"jpeg cut", jpeg.substr(0, jpeg.size() / 2), std::nullopt},
        {"jpeg with bytes after its end", jpeg + "trailer", std::nullopt},
        {"jpeg whose height comes in a DNL", with_frame_height(jpeg, 0), std::nullopt},
        {"gif without its trailer", testsupport::gif_on_screen(4000, 4000, false), std::nullopt},
        {"gif of a 0-wide screen", testsupport::gif_on_screen(0, 10), std::nullopt},
        {"webp", photo(10, 10, ".webp"), std::nullopt},
        {"tiff", photo(10, 10, ".tif"), std::nullopt},
        {"text", "not a picture at all", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::image::trusted_header_size(c.bytes), c.size);
    }
    // The screen size is read even without the trailer that the strict check demands; data that is
    // not a GIF gives nothing.
    EXPECT_EQ(platform::image::gif_screen_size(testsupport::gif_on_screen(4000, 300, false)),
              (Size{4000, 300}));
    EXPECT_EQ(platform::image::gif_screen_size(png), std::nullopt);
}

} // namespace
