#include "platform/image/decode.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "platform/core/c_handle.h"
#include "platform/image/vips_picture.h"

namespace platform::image {

namespace {

struct BlobUnref {
    void operator()(VipsBlob* blob) const { vips_area_unref(VIPS_AREA(blob)); }
};
// A blob over the caller's bytes without copying them; the loaders keep a reference only as
// long as their (lazy) image lives, which ends before the caller's bytes do.
using Blob = std::unique_ptr<VipsBlob, BlobUnref>;

Blob blob_over(std::string_view bytes) {
    return Blob(vips_blob_new(nullptr, bytes.data(), bytes.size()));
}

enum class Loader { Jpeg, Png, Gif, Tiff };

struct LoaderInfo {
    Loader loader;
    const char* vips_class; // what vips_foreign_find_load_buffer names
    const char* name;       // for error texts
};

constexpr std::array<LoaderInfo, 4> kAccepted{{
    {Loader::Jpeg, "VipsForeignLoadJpegBuffer", "jpeg"},
    {Loader::Png, "VipsForeignLoadPngBuffer", "png"},
    {Loader::Gif, "VipsForeignLoadNsgifBuffer", "gif"},
    {Loader::Tiff, "VipsForeignLoadTiffBuffer", "tiff"},
}};

const char* loader_name(Loader loader) {
    for (const auto& info : kAccepted) {
        if (info.loader == loader) {
            return info.name;
        }
    }
    return "picture";
}

// "VipsForeignLoadWebpBuffer" -> "webp", for the refusal text.
std::string format_of_class(std::string_view vips_class) {
    constexpr std::string_view kPrefix = "VipsForeignLoad";
    if (vips_class.starts_with(kPrefix)) {
        vips_class.remove_prefix(kPrefix.size());
    }
    for (std::string_view suffix : {"Buffer", "Source"}) {
        if (vips_class.ends_with(suffix)) {
            vips_class.remove_suffix(suffix.size());
        }
    }
    std::string name(vips_class);
    for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}

bool looks_like_bmp(std::string_view bytes) {
    return bytes.size() >= 2 && bytes.starts_with("BM");
}

// Which accepted loader reads `bytes`, judged by content.
Result<Loader> sniff(std::string_view bytes) {
    const char* found = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
    if (found == nullptr) {
        vips_error_clear();
        return fail("unknown picture format");
    }
    for (const auto& info : kAccepted) {
        if (std::string_view(found) == info.vips_class) {
            return info.loader;
        }
    }
    if (looks_like_bmp(bytes)) {
        return fail("bmp: no decoder: the image library reads BMP only through ImageMagick, "
                    "which is blocked as an untrusted loader");
    }
    return fail(fmt::format("unsupported picture format: {}", format_of_class(found)));
}

// Opens `bytes` with `loader`: the header is read now, the pixels when the image is used.
vips::VImage open(Loader loader, VipsBlob* blob, int shrink) {
    vips::VOption* options = vips::VImage::option()
                                 ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                 ->set("fail_on", VIPS_FAIL_ON_ERROR);
    switch (loader) {
    case Loader::Jpeg:
        if (shrink > 1) {
            options->set("shrink", shrink);
        }
        return vips::VImage::jpegload_buffer(blob, options);
    case Loader::Png:
        return vips::VImage::pngload_buffer(blob, options);
    case Loader::Gif:
        return vips::VImage::gifload_buffer(blob, options);
    case Loader::Tiff:
        return vips::VImage::tiffload_buffer(blob, options);
    }
    return {};
}

// Pulls every line of `image` through its decoder on the calling thread, top to bottom, a strip
// at a time, and hands each strip to `take(region, rect)`. libvips' own sinks decode on a thread
// pool that, with more than one thread, now and then lets a decoding error of a late strip go
// unreported (a JPEG cut short and read at 1/8 scale came out whole, grey at the bottom, in about
// one run in five); a pull on one thread reports it every time. The decoders are sequential
// anyway, so the pool gained nothing here.
template <typename Take> void pull_lines(const vips::VImage& image, Take&& take) {
    constexpr int kStripLines = 64;
    CHandle<VipsRegion, g_object_unref> region(vips_region_new(image.get_image()));
    if (!region) {
        throw vips::VError();
    }
    for (int top = 0; top < image.height(); top += kStripLines) {
        VipsRect rect{0, top, image.width(), std::min(kStripLines, image.height() - top)};
        if (vips_region_prepare(region.get(), &rect) != 0) {
            throw vips::VError();
        }
        take(region.get(), rect);
    }
}

// `image` decoded into memory that the result owns, its header and metadata kept.
vips::VImage decode_into_memory(const vips::VImage& image) {
    vips::VImage out(vips_image_new_memory());
    if (vips_image_pipelinev(out.get_image(), VIPS_DEMAND_STYLE_THINSTRIP, image.get_image(),
                             nullptr) != 0 ||
        vips_image_write_prepare(out.get_image()) != 0) {
        throw vips::VError();
    }
    pull_lines(image, [&](VipsRegion* region, const VipsRect& rect) {
        for (int y = rect.top; y < rect.top + rect.height; ++y) {
            if (vips_image_write_line(out.get_image(), y, VIPS_REGION_ADDR(region, 0, y)) != 0) {
                throw vips::VError();
            }
        }
    });
    return out;
}

Status check_pixels(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
    if (width * height > max_pixels) {
        return fail(fmt::format("picture too large: {}x{} is more than {} pixels", width, height,
                                max_pixels));
    }
    return {};
}

Result<Picture> decode(Loader loader, std::string_view bytes, const DecodeOptions& options) {
    if (bytes.empty()) {
        return fail(fmt::format("{}: empty input", loader_name(loader)));
    }
    try {
        Blob blob = blob_over(bytes);
        vips::VImage header = open(loader, blob.get(), 1);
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
                image = open(loader, blob.get(), shrink);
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

Result<Picture> decode_with_check(Loader expected, std::string_view bytes,
                                  const DecodeOptions& options) {
    auto found = sniff(bytes);
    if (!found || *found != expected) {
        return fail(fmt::format("{}: not a {} picture", loader_name(expected),
                                expected == Loader::Jpeg ? "JPEG" : "PNG"));
    }
    return decode(expected, bytes, options);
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
    return decode_with_check(Loader::Jpeg, bytes, options);
}

Result<Picture> decode_png(std::string_view bytes, const DecodeOptions& options) {
    return decode_with_check(Loader::Png, bytes, options);
}

Result<Picture> decode_any(std::string_view bytes, const DecodeOptions& options) {
    auto loader = sniff(bytes);
    if (!loader) {
        return tl::unexpected(loader.error());
    }
    return decode(*loader, bytes, options);
}

Result<Size> read_size(std::string_view bytes) {
    auto loader = sniff(bytes);
    if (!loader) {
        return tl::unexpected(loader.error());
    }
    try {
        Blob blob = blob_over(bytes);
        vips::VImage header = open(*loader, blob.get(), 1);
        return Size{header.width(), header.height()};
    } catch (const vips::VError& e) {
        return fail(fmt::format("{}: {}", loader_name(*loader), vips_error_text(e)));
    }
}

Result<Size> verify_decodes(std::string_view bytes, std::uint64_t max_source_pixels) {
    auto loader = sniff(bytes);
    if (!loader) {
        return tl::unexpected(loader.error());
    }
    try {
        Blob blob = blob_over(bytes);
        vips::VImage header = open(*loader, blob.get(), 1);
        const Size stored{header.width(), header.height()};
        if (auto ok = check_pixels(static_cast<std::uint64_t>(stored.width),
                                   static_cast<std::uint64_t>(stored.height), max_source_pixels);
            !ok) {
            return tl::unexpected(ok.error());
        }
        vips::VImage image = *loader == Loader::Jpeg
                                 ? open(*loader, blob.get(), jpeg_shrink_for(stored, Size{1, 1}))
                                 : header;
        // Every line goes through the decoder and is dropped; a decoding error ends the pull.
        pull_lines(image, [](VipsRegion*, const VipsRect&) {});
        return stored;
    } catch (const vips::VError& e) {
        return fail(fmt::format("{}: {}", loader_name(*loader), vips_error_text(e)));
    }
}

} // namespace platform::image
