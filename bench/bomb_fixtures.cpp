/*
 * Builds pictures whose flat content compresses heavily while their dimensions demand large
 * decodes. Each starts as a lazy libvips ramp and is encoded straight to its file, except the
 * last, which is encoded in memory so that its header can be altered first. The image runtime must
 * start before the first picture is built, and failures end as a message and false.
 */
#include "bomb_fixtures.h"

#include <fstream>
#include <iostream>
#include <string>

#include <vips/vips8>

#include "platform/image/runtime.h"

namespace bench {

namespace {

// The highest coordinate is 16382, and 16382 / 64 casts to 255, so the ramp spans eight bits
// without clipping.
constexpr int kSide = 16383;

// libvips deletes the option list it is given, so each call needs a fresh one.
vips::VOption* opts() {
    return vips::VImage::option();
}

// Flat colour with a faint ramp: compresses to almost nothing, decodes to everything.
vips::VImage flat(int side, int bands) {
    vips::VImage ramp = (vips::VImage::xyz(side, side)[0] / 64).cast(VIPS_FORMAT_UCHAR);
    std::vector<vips::VImage> all(static_cast<std::size_t>(bands), ramp);
    return vips::VImage::bandjoin(all).copy(opts()->set(
        "interpretation", bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W));
}

void save(const vips::VImage& image, const std::filesystem::path& path, vips::VOption* options) {
    image.write_to_file(path.c_str(), options);
}

} // namespace

bool write_bomb_fixtures(const std::filesystem::path& dir) {
    try {
        if (auto started = platform::image::init(); !started) {
            std::cerr << started.error().message << "\n";
            return false;
        }
        std::filesystem::create_directories(dir);
        const vips::VImage rgba = flat(kSide, 4);
        // 255 * 257 is 65535, the full 16-bit range; the product is float, hence the second cast.
        save((rgba.cast(VIPS_FORMAT_USHORT) * 257)
                 .cast(VIPS_FORMAT_USHORT)
                 .copy(opts()->set("interpretation", VIPS_INTERPRETATION_RGB16)),
             dir / "png16_rgba.png", opts()->set("compression", 9));
        save(rgba, dir / "png8_rgba.png", opts()->set("compression", 9));
        save(flat(kSide, 3), dir / "progressive444.jpg",
             opts()->set("interlace", true)->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF));
        save(flat(kSide, 1), dir / "progressive_grey.jpg", opts()->set("interlace", true));
        save(flat(kSide, 3), dir / "baseline.jpg", opts());
        save(flat(8000, 3), dir / "interlaced.png", opts()->set("interlace", true));

        void* data = nullptr;
        std::size_t length = 0;
        flat(1000, 3).write_to_buffer(".jpg", &data, &length);
        std::string jpeg(static_cast<const char*>(data), length);
        g_free(data);
        const auto sof = jpeg.find("\xFF\xC0", 2);
        // After the two marker bytes come a two-byte length and a precision byte, so the height
        // starts at offset 5 and the width at 7, both big-endian: 3F FF is 16383.
        for (std::size_t at : {sof + 5, sof + 7}) {
            jpeg[at] = '\x3F';
            jpeg[at + 1] = '\xFF';
        }
        std::ofstream(dir / "patched_header.jpg", std::ios::binary) << jpeg;
        return true;
    } catch (const std::exception& e) {
        std::cerr << "bomb fixtures: " << e.what() << "\n";
        return false;
    }
}

} // namespace bench
