#pragma once

#include <cstdint>
#include <string_view>

#include "platform/core/error.h"
#include "platform/image/picture.h"

namespace platform::image {

// The largest source we decode by default: 16383 x 16383 pixels.
inline constexpr std::uint64_t kDefaultMaxSourcePixels = 16383ULL * 16383ULL;

struct DecodeOptions {
    // A source with more pixels than this is refused after its header is read, before any
    // pixel is decoded.
    std::uint64_t max_source_pixels = kDefaultMaxSourcePixels;
    // JPEG content only: the size the caller will resample the picture to (see fit_size). The
    // decoder then decodes at 1/2, 1/4 or 1/8 scale when that still leaves at least this size on
    // each axis; a 0 side does not constrain. {0, 0}: decode at full size.
    Size target{};
};

// Decoders work from the caller's bytes, which need to live only for the call: the returned
// picture is fully decoded and owns its pixels. A truncated or damaged source is an error, not
// a partly grey picture. No EXIF orientation is applied. Errors carry the codec's text.

// JPEG only. A CMYK JPEG comes out as 8-bit RGB; others as stored (grey or RGB).
Result<Picture> decode_jpeg(std::string_view bytes, const DecodeOptions& options = {});

// PNG only, in its own layout: grey, grey and alpha, RGB or RGBA, at 8 or 16 bits (depths
// below 8 come out as 8 bits). A palette PNG comes out as 8-bit RGB or RGBA that remembers
// its palette depth, so an unchanged one is stored as a palette PNG again.
Result<Picture> decode_png(std::string_view bytes, const DecodeOptions& options = {});

// JPEG, PNG, GIF (first frame), TIFF (first page), recognised by content. Every other format,
// WebP, HEIF, SVG and PDF among them, is refused. BMP is refused too: libvips reads it only
// through ImageMagick, which we keep blocked as an untrusted loader.
Result<Picture> decode_any(std::string_view bytes, const DecodeOptions& options = {});

// The stored width and height of a picture of the formats decode_any accepts, from its header
// alone: no pixel is decoded.
Result<Size> read_size(std::string_view bytes);

// The stored width and height of a picture of the formats decode_any accepts, once every pixel
// of it has been decoded without error: a truncated or damaged picture is an error, as for the
// decoders. A source over `max_source_pixels` is refused after its header, undecoded. Nothing
// decoded is kept: the pixels stream through and are dropped a few lines at a time. JPEG is
// decoded at the smallest scale that keeps a pixel on each side (1/8 unless a side is under 8),
// which still reads and entropy-decodes every scan but skips most of the inverse DCT and colour
// work.
Result<Size> verify_decodes(std::string_view bytes, std::uint64_t max_source_pixels);

// A refusal when width x height is over `max_pixels` ("picture too large: ...").
Status check_pixels(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels);

// The JPEG shrink-on-load factor for `target`: the largest of 1, 2, 4 and 8 whose scaled
// decode (each side rounded down, as the loader does) is still at least `target` on each axis
// that is not 0, and at least one pixel on both.
int jpeg_shrink_for(Size source, Size target);

} // namespace platform::image
