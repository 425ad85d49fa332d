/*
 * Makes test pictures with libvips, builds EXIF blocks with libexif, and reads encoded bytes back
 * as plain facts a test can compare. size_of, frames_of and decoded open their input through
 * load_copy, while jpeg_facts and png_facts walk the raw bytes without a decoder. The image
 * library must be started before the functions that use it; decoded() does that itself, the others
 * leave it to the caller.
 */
#include "support/pictures.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>
#include <libexif/exif-data.h>

#include "platform/image/runtime.h"
#include "platform/image/vips_picture.h"

namespace testsupport {

using platform::image::Picture;
using platform::image::PictureAccess;

void start_images() {
    // A failed ASSERT_TRUE returns from this function only, so the calling test goes on unless it
    // checks for the failure.
    auto started = platform::image::init();
    ASSERT_TRUE(started) << started.error().message;
}

Picture picture_of_bytes(int width, int height, int bands, const std::vector<std::uint8_t>& bytes) {
    vips::VImage image(vips_image_new_from_memory_copy(bytes.data(), bytes.size(), width, height,
                                                       bands, VIPS_FORMAT_UCHAR));
    // One or two bands count as grey without or with alpha, three or more as sRGB.
    VipsInterpretation interpretation =
        bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
    return picture_of(image.copy(vips::VImage::option()->set("interpretation", interpretation)));
}

Picture picture_of(const vips::VImage& image, int palette_bits) {
    return PictureAccess::wrap(image, palette_bits);
}

const vips::VImage& image_of(const Picture& picture) {
    return PictureAccess::image(picture);
}

namespace {

// A VipsBlob is reference counted, so it is released by dropping a reference, not by freeing it.
struct BlobUnref {
    void operator()(VipsBlob* blob) const { vips_area_unref(VIPS_AREA(blob)); }
};

// `bytes` opened by the loader that reads them, over a copy the image owns: the image library
// reads pixels lazily, and the image may be kept and read after the caller's bytes are gone.
vips::VImage load_copy(const std::string& bytes, const char* options = "") {
    // Null means that no loader recognises the bytes; VError then takes its text from the
    // library's error buffer.
    const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
    if (loader == nullptr) {
        throw vips::VError();
    }
    // This pointer drops only the function's own reference on return; the load operation holds
    // another, which keeps the copy alive as long as the image needs it.
    const std::unique_ptr<VipsBlob, BlobUnref> copy(vips_blob_copy(bytes.data(), bytes.size()));
    vips::VImage out;
    vips::VImage::call_option_string(
        loader, options, vips::VImage::option()->set("buffer", copy.get())->set("out", &out));
    return out;
}

} // namespace

platform::image::Size size_of(const std::string& bytes) {
    try {
        const vips::VImage image = load_copy(bytes);
        return {image.width(), image.height()};
    } catch (const vips::VError&) {
        // The library's error buffer collects messages until it is cleared, so this one would turn
        // up in the text of a later error.
        vips_error_clear();
        return {-1, -1};
    }
}

std::vector<double> pixel(const Picture& picture, int x, int y) {
    return image_of(picture).getpoint(x, y);
}

vips::VImage photo_like(int width, int height) {
    vips::VImage xy = vips::VImage::xyz(width, height);
    vips::VImage x = xy[0] / static_cast<double>(width);
    vips::VImage y = xy[1] / static_cast<double>(height);
    // Red runs from 40 to just under 220 and blue from 30 to just under 210, which leaves the
    // noise some room before the cast clips it.
    vips::VImage r = x * 180 + 40;
    vips::VImage g = ((x * 720.0).sin() * 0.5 + 0.5) * 120 + y * 100; // degrees: two slow waves
    vips::VImage b = (x + y) * 90 + 30;
    vips::VImage noise =
        vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("sigma", 6.0));
    vips::VImage rgb = vips::VImage::bandjoin({r + noise, g + noise, b + noise});
    return rgb.rint()
        .cast(VIPS_FORMAT_UCHAR) // clips to 0..255
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// The library deletes `options` during the call, so a caller must not use the same pointer twice.
std::string save(const vips::VImage& image, const char* suffix, vips::VOption* options) {
    void* data = nullptr;
    std::size_t length = 0;
    image.write_to_buffer(suffix, &data, &length, options);
    std::string bytes(static_cast<const char*>(data), length);
    // The buffer was allocated by GLib and belongs to the caller of write_to_buffer.
    g_free(data);
    return bytes;
}

vips::VImage animation(int frames, int width, int height) {
    std::vector<vips::VImage> pages;
    std::vector<int> delays;
    // Frames of 100 x 60 get a square of side 12, placed at x = 76, y = 24.
    const int side = std::max(2, std::min(width, height) / 5);
    const vips::VImage square =
        (vips::VImage::black(side, side) + std::vector<double>{255, 255, 255})
            .cast(VIPS_FORMAT_UCHAR);
    for (int i = 0; i < frames; ++i) {
        // Red climbs from 0 to 200 while blue falls from 240 to 40; three frames have steps 0, 100
        // and 200. The max keeps a single frame from dividing by zero.
        const double step = 200.0 * i / std::max(1, frames - 1);
        const vips::VImage flat =
            (vips::VImage::black(width, height) + std::vector<double>{step, 40, 240 - step})
                .cast(VIPS_FORMAT_UCHAR);
        pages.push_back(flat.insert(square, width - 2 * side, (height - side) / 2));
        delays.push_back(40 + 10 * i);
    }
    vips::VImage roll =
        vips::VImage::arrayjoin(pages, vips::VImage::option()->set("across", 1))
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    // Savers cut the tall image into frames at this height; without it the roll would be one still
    // picture.
    roll.set("page-height", height);
    roll.set("loop", 3);
    vips_image_set_array_int(roll.get_image(), "delay", delays.data(),
                             static_cast<int>(delays.size()));
    return roll;
}

Frames frames_of(const std::string& bytes) {
    // The first load only finds the loader's name, because "n=-1" (read all frames) is not an
    // option every loader accepts.
    const std::string loader = load_copy(bytes).get_string("vips-loader");
    const bool frames = loader == "gifload_buffer" || loader == "webpload_buffer";
    const vips::VImage header = load_copy(bytes, frames ? "n=-1" : "");
    Frames out;
    out.loader = loader;
    out.width = header.width();
    out.page_height = vips_image_get_page_height(header.get_image());
    // Frames are stacked, so three of height 60 load as an image 180 high.
    out.frames = header.height() / out.page_height;
    if (header.get_typeof("delay") != 0) {
        int* delays = nullptr;
        int count = 0;
        vips_image_get_array_int(header.get_image(), "delay", &delays, &count);
        // The array belongs to the image and must be copied before `header` goes away.
        out.delays.assign(delays, delays + count);
    }
    if (header.get_typeof("loop") != 0) {
        out.loop = header.get_int("loop");
    }
    return out;
}

std::string exif_block(ExifFormat format, unsigned count, std::int64_t value, bool include,
                       bool big_endian) {
    std::unique_ptr<ExifData, decltype(&exif_data_unref)> data(exif_data_new(), exif_data_unref);
    // With this option on, libexif may add, correct or remove entries to fit the specification. An
    // Orientation of an odd format or count has to stay as built.
    exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    const ExifByteOrder order = big_endian ? EXIF_BYTE_ORDER_MOTOROLA : EXIF_BYTE_ORDER_INTEL;
    exif_data_set_byte_order(data.get(), order);

    ExifEntry* resolution = exif_entry_new();
    exif_content_add_entry(data->ifd[EXIF_IFD_0], resolution);
    // Initialising needs the entry's parent for the byte order, so it comes after the entry is
    // added. The block holds its own reference, hence the unref below.
    exif_entry_initialize(resolution, EXIF_TAG_X_RESOLUTION);
    exif_entry_unref(resolution);
    if (include) {
        ExifEntry* entry = exif_entry_new();
        // Filled in by hand, since exif_entry_initialize would impose the standard format and
        // count.
        entry->tag = EXIF_TAG_ORIENTATION;
        entry->format = format;
        std::string digits = std::to_string(value);
        // An ASCII entry counts its characters and the closing NUL: value 6 gives 2 components.
        // `count` then only decides between that and an empty entry.
        entry->components = format == EXIF_FORMAT_ASCII && count > 0 ? digits.size() + 1 : count;
        entry->size = exif_format_get_size(format) * entry->components;
        // libexif releases this memory with free(), so it must come from the malloc family.
        // Formats without a case below keep the zeros.
        entry->data =
            entry->size > 0 ? static_cast<unsigned char*>(calloc(1, entry->size)) : nullptr;
        for (unsigned i = 0; i < count && format != EXIF_FORMAT_ASCII; ++i) {
            unsigned char* at = entry->data + i * exif_format_get_size(format);
            switch (format) {
            case EXIF_FORMAT_SHORT:
                exif_set_short(at, order, static_cast<ExifShort>(value));
                break;
            case EXIF_FORMAT_SSHORT:
                exif_set_sshort(at, order, static_cast<ExifSShort>(value));
                break;
            case EXIF_FORMAT_LONG:
                exif_set_long(at, order, static_cast<ExifLong>(value));
                break;
            case EXIF_FORMAT_SLONG:
                exif_set_slong(at, order, static_cast<ExifSLong>(value));
                break;
            case EXIF_FORMAT_BYTE:
                *at = static_cast<unsigned char>(value);
                break;
            case EXIF_FORMAT_RATIONAL:
                exif_set_rational(at, order, ExifRational{static_cast<ExifLong>(value), 1});
                break;
            default:
                break;
            }
        }
        if (format == EXIF_FORMAT_ASCII && entry->size > 0) {
            std::memcpy(entry->data, digits.c_str(), entry->size);
        }
        exif_content_add_entry(data->ifd[EXIF_IFD_0], entry);
        exif_entry_unref(entry);
    }
    unsigned char* saved = nullptr;
    unsigned int saved_size = 0;
    exif_data_save_data(data.get(), &saved, &saved_size);
    std::string block(reinterpret_cast<const char*>(saved), saved_size);
    free(saved);
    return block;
}

std::string with_app1(const std::string& jpeg, const std::string& block) {
    // The length field counts its own two bytes but not the marker: a block of 100 bytes gives
    // 102, stored as 00 66. It has 16 bits, so `block` may hold at most 65533 bytes.
    const std::size_t length = block.size() + 2;
    std::string segment = "\xFF\xE1";
    segment += static_cast<char>(length >> 8);
    segment += static_cast<char>(length & 0xFF);
    segment += block;
    return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

std::string jpeg_with_orientation(std::int64_t value) {
    vips::VImage image = vips::VImage::black(8, 6, vips::VImage::option()->set("bands", 3)) + 90;
    // Stripping the metadata leaves the APP1 segment added below as the only EXIF.
    std::string jpeg =
        save(image.cast(VIPS_FORMAT_UCHAR), ".jpg", vips::VImage::option()->set("strip", true));
    return with_app1(jpeg, exif_block(EXIF_FORMAT_SHORT, 1, value));
}

JpegFacts jpeg_facts(const std::string& jpeg) {
    JpegFacts facts;
    // Starts after the two-byte SOI marker, which has no length.
    std::size_t at = 2;
    // at() makes a segment cut short throw std::out_of_range instead of reading past the end.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(jpeg.at(i)); };
    while (at + 4 <= jpeg.size() && byte(at) == 0xFF) {
        int marker = byte(at + 1);
        std::size_t length = byte(at + 2) * 256U + byte(at + 3);
        if (marker == 0xE1) {
            facts.app1 = true;
        } else if (marker == 0xDB && facts.first_luma_quant == 0) {
            facts.first_luma_quant = byte(at + 5); // after the precision and table id byte
        } else if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                   marker != 0xCC) {
            // The codes left out of the range are not frame headers: C4 holds Huffman tables, C8
            // is reserved and CC sets arithmetic coding.
            facts.sof = marker;
            // Marker, length, precision, height and width take 9 bytes before the component count.
            // Each component then has 3 bytes, the second being its sampling: 0x22 is 2 x 2.
            facts.components = byte(at + 9);
            for (int c = 0; c < facts.components; ++c) {
                facts.sampling.push_back(byte(at + 11 + c * 3));
            }
        } else if (marker == 0xDA) {
            // Compressed data follows the scan header, so there are no more segments to step over.
            break;
        }
        // `length` includes its own two bytes, so only the marker's two are added.
        at += 2 + length;
    }
    return facts;
}

PngFacts png_facts(const std::string& png) {
    // Signature (8), chunk length (4), type (4), width (4) and height (4) put the depth at byte 24
    // and the colour type at 25. Shorter input gives zeros.
    if (png.size() < 26) {
        return {};
    }
    return {static_cast<unsigned char>(png[24]), static_cast<unsigned char>(png[25])};
}

Decoded decoded(const std::string& bytes) {
    start_images();
    try {
        // Opening may read no more than the header; a fault in the pixel data can then show up
        // only when the caller reads pixels.
        vips::VImage image = load_copy(bytes);
        return {image.get_string("vips-loader"), image.width(), image.height(), image.bands(),
                image};
    } catch (const vips::VError& e) {
        return {std::string("undecodable: ") + e.what(), 0, 0, 0, vips::VImage()};
    }
}

} // namespace testsupport
