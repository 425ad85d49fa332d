#pragma once

// Picture sizes read from the bytes of a file's own header, without the image library and
// without decoding a pixel: what a picture measures when decoding it would cost more than its
// caller may spend.

#include <optional>
#include <string_view>

#include "platform/image/picture.h"

namespace platform::image {

// The size a picture's header gives, when that header can be trusted without decoding:
//   - PNG: the IHDR chunk, first as the format wants it and with a matching CRC, in a file that
//     ends with its IEND chunk;
//   - JPEG: the first frame header (SOF0 to SOF15) met by walking the segments from the start,
//     with both sides above 0 (a height of 0 waits for a DNL segment), in a file that ends with
//     its EOI marker;
//   - GIF: the logical screen (see gif_screen_size), in a file that ends with its trailer.
// The size is the stored pixel grid: no EXIF orientation is applied. Nothing for another format,
// a header that does not check, or a file that is cut short or carries bytes after its end.
std::optional<Size> trusted_header_size(std::string_view bytes);

// The logical screen of a GIF (GIF87a or GIF89a), both sides above 0: the size browsers show it
// at, whatever its frames cover. Nothing for anything else.
std::optional<Size> gif_screen_size(std::string_view bytes);

} // namespace platform::image
