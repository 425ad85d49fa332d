#pragma once

// Opening a source picture with libvips: which loader, its header, and what decoding it will
// hold in memory. For the image layer's own sources only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <vips/vips8>

#include "platform/core/error.h"
#include "platform/image/decode.h"
#include "platform/image/picture.h"

namespace platform::image {

enum class Loader { Jpeg, Png, Gif, Tiff, Webp };

// The formats a caller can ask for: exactly JPEG, PNG, GIF or WebP, or any accepted one (JPEG,
// PNG, GIF and TIFF: WebP only when asked for by name).
enum class SourceFormat { Jpeg, Png, Gif, Webp, Any };

const char* loader_name(Loader loader);

// Which accepted loader reads `bytes`, judged by content; for a format named exactly only the
// first bytes are looked at, so a picture of another format costs nothing before it is refused.
Result<Loader> sniff(std::string_view bytes, SourceFormat expected);

struct BlobUnref {
    void operator()(VipsBlob* blob) const { vips_area_unref(VIPS_AREA(blob)); }
};
// A blob over the caller's bytes without copying them; every image opened on it must go before
// the caller's bytes do.
using Blob = std::unique_ptr<VipsBlob, BlobUnref>;
Blob blob_over(std::string_view bytes);

// The bytes of an encoder's blob, which it takes over and frees.
std::string take_blob(VipsBlob* raw);

// `bytes` opened with `loader` for one top-to-bottom pass: the header is read now, pixels when
// the image is used; damage is an error, not grey. JPEGs are shrunk on load by `shrink`.
vips::VImage open_source(Loader loader, VipsBlob* blob, int shrink = 1,
                         VipsFailOn fail_on = VIPS_FAIL_ON_ERROR);

// Whether `loader` reads pictures that may hold several frames (GIF, WebP).
bool may_be_animated(Loader loader);

// Every frame of an animated GIF or WebP, header only: one tall image of the frames stacked
// top to bottom, with "page-height", "n-pages", "delay" and "loop".
vips::VImage open_all_frames(Loader loader, VipsBlob* blob);

// Bytes the decoder must hold at once for the whole picture, beyond a few lines: progressive
// JPEGs keep every DCT coefficient, interlaced PNGs and GIFs every pixel. 0 for sources that
// decode a strip at a time.
std::uint64_t held_while_decoding(Loader loader, const vips::VImage& header);

// Pulls every line of `image` through its pipeline on the calling thread, a strip at a time, and
// drops it: what a decode costs without keeping anything. A decoding error throws VError.
// `stop` is asked before each strip; when it says so, the pull ends with an error.
void pull_and_drop(const vips::VImage& image, const std::function<bool()>& stop = {});

// `image` decoded into memory that the result owns, its header and metadata kept.
vips::VImage decode_into_memory(const vips::VImage& image, const std::function<bool()>& stop = {});

} // namespace platform::image
