#include "platform/image/decode.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "platform/image/source.h"
#include "platform/image/vips_picture.h"

namespace platform::image {

namespace {

Result<Picture> decode(Loader loader, std::string_view bytes, const DecodeOptions& options) {
    if (bytes.empty()) {
        return fail(fmt::format("{}: empty input", loader_name(loader)));
    }
    try {
        Blob blob = blob_over(bytes);
        vips::VImage header = open_source(loader, blob.get(), 1);
        auto width = static_cast<std::uint64_t>(header.width());
        auto height = static_cast<std::uint64_t>(header.height());
        if (auto ok = check_pixels(width, height, options.max_source_pixels); !ok) {
            return tl::unexpected(ok.error());
        }
        int palette_bits = 0;
        vips::VImage image = header;
        if (loader == Loader::Jpeg) {
            int shrink = jpeg_shrink_for(Size{header.width(), header.height()}, options.target);
            if (shrink > 1) {
                image = open_source(loader, blob.get(), shrink);
            }
            if (image.interpretation() == VIPS_INTERPRETATION_CMYK) {
                image = image.colourspace(VIPS_INTERPRETATION_sRGB);
            }
        } else if (loader == Loader::Png && header.get_typeof("palette-bit-depth") != 0) {
            palette_bits = header.get_int("palette-bit-depth");
        }
        // Decode now, so that damage shows here and the pixels stop depending on `bytes`.
        vips::VImage decoded = decode_into_memory(image);
        return PictureAccess::wrap(decoded, palette_bits);
    } catch (const vips::VError& e) {
        return fail(fmt::format("{}: {}", loader_name(loader), vips_error_text(e)));
    }
}

Result<Picture> decode_as(SourceFormat format, std::string_view bytes,
                          const DecodeOptions& options) {
    auto loader = sniff(bytes, format);
    if (!loader) {
        return tl::unexpected(loader.error());
    }
    return decode(*loader, bytes, options);
}

} // namespace

int jpeg_shrink_for(Size source, Size target) {
    if (target.width <= 0 && target.height <= 0) {
        return 1;
    }
    for (int shrink : {8, 4, 2}) {
        // The loader rounds each scaled side down, and a side it would shrink to nothing fails
        // its own sanity check, which aborts the process: every side must keep one pixel.
        auto scaled = [shrink](std::int64_t side) { return side / shrink; };
        bool wide_enough = scaled(source.width) >= std::max<std::int64_t>(target.width, 1);
        bool high_enough = scaled(source.height) >= std::max<std::int64_t>(target.height, 1);
        if (wide_enough && high_enough) {
            return shrink;
        }
    }
    return 1;
}

Result<Picture> decode_jpeg(std::string_view bytes, const DecodeOptions& options) {
    return decode_as(SourceFormat::Jpeg, bytes, options);
}

Result<Picture> decode_png(std::string_view bytes, const DecodeOptions& options) {
    return decode_as(SourceFormat::Png, bytes, options);
}

Result<Picture> decode_any(std::string_view bytes, const DecodeOptions& options) {
    return decode_as(SourceFormat::Any, bytes, options);
}

namespace {

// Sniffs `bytes`, opens the picture's header over them and hands both to `use`; a decoding
// error, then or inside `use`, becomes an error value that names the loader.
template <class Use> Result<Size> with_header(std::string_view bytes, Use&& use) {
    auto loader = sniff(bytes, SourceFormat::Any);
    if (!loader) {
        return tl::unexpected(loader.error());
    }
    try {
        Blob blob = blob_over(bytes);
        vips::VImage header = open_source(*loader, blob.get(), 1);
        return use(*loader, blob, header);
    } catch (const vips::VError& e) {
        return fail(fmt::format("{}: {}", loader_name(*loader), vips_error_text(e)));
    }
}

} // namespace

Result<Size> read_size(std::string_view bytes) {
    return with_header(bytes, [](Loader, const Blob&, const vips::VImage& header) -> Result<Size> {
        return Size{header.width(), header.height()};
    });
}

Result<Size> verify_decodes(std::string_view bytes, std::uint64_t max_source_pixels) {
    return with_header(
        bytes, [&](Loader loader, const Blob& blob, const vips::VImage& header) -> Result<Size> {
            const Size stored{header.width(), header.height()};
            if (auto ok =
                    check_pixels(static_cast<std::uint64_t>(stored.width),
                                 static_cast<std::uint64_t>(stored.height), max_source_pixels);
                !ok) {
                return tl::unexpected(ok.error());
            }
            vips::VImage image =
                loader == Loader::Jpeg
                    ? open_source(loader, blob.get(), jpeg_shrink_for(stored, Size{1, 1}))
                    : header;
            // Every line goes through the decoder and is dropped; a decoding error ends the pull.
            pull_and_drop(image);
            return stored;
        });
}

} // namespace platform::image
