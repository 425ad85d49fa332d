#pragma once

// Pictures, encoded files and EXIF blocks made for the image tests.

#include <cstdint>
#include <string>
#include <vector>

#include <libexif/exif-format.h>
#include <vips/vips8>

#include "platform/image/picture.h"

namespace testsupport {

// Starts the image layer once (idempotent); fails the test when it cannot.
void start_images();

// A picture of w x h pixels with `bands` 8-bit bands, row by row.
platform::image::Picture picture_of_bytes(int width, int height, int bands,
                                          const std::vector<std::uint8_t>& bytes);
platform::image::Picture picture_of(const vips::VImage& image, int palette_bits = 0);
const vips::VImage& image_of(const platform::image::Picture& picture);

// size_of, frames_of and decoded read a copy of `bytes`: what they return stays valid after
// `bytes` is gone.

// The stored size of an encoded picture as the image library reads its header; {-1, -1} when it
// cannot.
platform::image::Size size_of(const std::string& bytes);

// The bands of one pixel.
std::vector<double> pixel(const platform::image::Picture& picture, int x, int y);

// Smooth colour gradients with noise, like a photo, 8-bit sRGB.
vips::VImage photo_like(int width, int height);

// The image library's encodings of an image.
std::string save(const vips::VImage& image, const char* suffix, vips::VOption* options = nullptr);

// An animation of `frames` frames of `width` x `height` stacked top to bottom, frame i a flat
// colour of its own with a small white square on its right half, delays of 40 + 10 * i ms, looping
// 3 times: the image to save as ".gif" or ".webp".
vips::VImage animation(int frames, int width, int height);

// The frames, delays and loop count of an encoded animation (1 frame for a still picture).
struct Frames {
    std::string loader;
    int width = 0;
    int page_height = 0;
    int frames = 0;
    std::vector<int> delays;
    int loop = -1;
};
Frames frames_of(const std::string& bytes);

// An EXIF block ("Exif\0\0" and the TIFF structure) holding one Orientation entry of `format`
// with `count` values, each `value` (an ASCII entry holds the digits of `value`). With
// `include` false the block holds XResolution only.
std::string exif_block(ExifFormat format, unsigned count, std::int64_t value, bool include = true,
                       bool big_endian = false);

// `jpeg` with an APP1 segment holding `block` right after its SOI marker.
std::string with_app1(const std::string& jpeg, const std::string& block);

// A small JPEG carrying EXIF with Orientation `value` (SHORT).
std::string jpeg_with_orientation(std::int64_t value);

// What a JPEG's markers say.
struct JpegFacts {
    int sof = 0; // 0xC0 baseline, 0xC2 progressive...
    int components = 0;
    std::vector<int> sampling; // per component: horizontal * 16 + vertical
    bool app1 = false;
    int first_luma_quant = 0; // the first entry of the first quantisation table
};
JpegFacts jpeg_facts(const std::string& jpeg);

// Bit depth and colour type from a PNG's IHDR.
struct PngFacts {
    int bit_depth = 0;
    int colour_type = 0; // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
};
PngFacts png_facts(const std::string& png);

// What the image library reads in a reply's body: its loader ("jpegload_buffer",
// "webpload_buffer", "heifload_buffer"..., or "undecodable: <why>"), size, bands and pixels.
struct Decoded {
    std::string loader;
    int width = 0;
    int height = 0;
    int bands = 0;
    vips::VImage image;
};
Decoded decoded(const std::string& bytes);

} // namespace testsupport
