/*
 * Picks the libvips loader for a picture by its content, opens it lazily over the caller's bytes
 * and pulls its pixels through a strip at a time. The Loader links the steps: sniff() yields it,
 * open_source() turns it and a Blob into an image with only its header read, and
 * held_while_decoding() works out from that header what a decode will keep in memory.
 * pull_and_drop() and decode_into_memory() then do the decoding through the shared pull_lines().
 * sniff() and check_pixels() report refusals as failed results, while opening and pulling throw
 * vips::VError.
 */
#include "platform/image/source.h"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

#include "platform/core/c_handle.h"
#include "platform/core/text.h"

namespace platform::image {

namespace {

struct LoaderInfo {
    Loader loader;
    const char* vips_class; // what vips_foreign_find_load_buffer names
    const char* name;       // for error texts
};

// WebP has no row here, which is what makes sniff() refuse it under SourceFormat::Any and why
// loader_name() handles it apart.
constexpr std::array<LoaderInfo, 4> kAccepted{{
    {Loader::Jpeg, "VipsForeignLoadJpegBuffer", "jpeg"},
    {Loader::Png, "VipsForeignLoadPngBuffer", "png"},
    {Loader::Gif, "VipsForeignLoadNsgifBuffer", "gif"},
    {Loader::Tiff, "VipsForeignLoadTiffBuffer", "tiff"},
}};

// A RIFF file has its tag in bytes 0-3, a length in 4-7 and its kind in 8-11. The size test comes
// first because substr(8, 4) throws on a view shorter than 8 bytes.
bool looks_like_webp(std::string_view bytes) {
    return bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP";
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
    return ascii_lower(vips_class);
}

// Two letters are weak evidence, so sniff() asks this only after no accepted loader has matched.
bool looks_like_bmp(std::string_view bytes) {
    return bytes.size() >= 2 && bytes.starts_with("BM");
}

constexpr const char* kNoBmp = "bmp: no decoder: the image library reads BMP only through "
                               "ImageMagick, which is not loaded";

constexpr std::string_view kJpegMagic = "\xFF\xD8\xFF";
constexpr std::string_view kPngMagic = "\x89PNG\r\n\x1A\n";

// The type is looked up first because get_int() throws when the field is absent; an absent field
// counts as false.
bool truthy(const vips::VImage& header, const char* field) {
    return header.get_typeof(field) != 0 && header.get_int(field) != 0;
}

} // namespace

const char* loader_name(Loader loader) {
    if (loader == Loader::Webp) {
        return "webp";
    }
    for (const auto& info : kAccepted) {
        if (info.loader == loader) {
            return info.name;
        }
    }
    return "picture";
}

Result<Loader> sniff(std::string_view bytes, SourceFormat expected) {
    if (expected == SourceFormat::Jpeg) {
        if (!bytes.starts_with(kJpegMagic)) {
            return fail("jpeg: not a JPEG picture");
        }
        return Loader::Jpeg;
    }
    if (expected == SourceFormat::Png) {
        if (!bytes.starts_with(kPngMagic)) {
            return fail("png: not a PNG picture");
        }
        return Loader::Png;
    }
    if (expected == SourceFormat::Gif) {
        if (!bytes.starts_with("GIF87a") && !bytes.starts_with("GIF89a")) {
            return fail("gif: not a GIF picture");
        }
        return Loader::Gif;
    }
    if (expected == SourceFormat::Webp) {
        if (!looks_like_webp(bytes)) {
            return fail("webp: not a WebP picture");
        }
        return Loader::Webp;
    }
    // libvips judges the content itself and names the loader class. When none fits it also leaves
    // a message in its error buffer, which is cleared so that it does not turn up in a later,
    // unrelated error.
    const char* found = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
    if (found == nullptr) {
        vips_error_clear();
        if (looks_like_bmp(bytes)) {
            return fail(kNoBmp);
        }
        return fail("unknown picture format");
    }
    for (const auto& info : kAccepted) {
        if (std::string_view(found) == info.vips_class) {
            return info.loader;
        }
    }
    if (looks_like_bmp(bytes)) {
        return fail(kNoBmp);
    }
    // A WebP picture under SourceFormat::Any ends here, as "unsupported picture format: webp".
    return fail(fmt::format("unsupported picture format: {}", format_of_class(found)));
}

Blob blob_over(std::string_view bytes) {
    // The null free function means that dropping the last reference leaves the caller's bytes
    // alone.
    return Blob(vips_blob_new(nullptr, bytes.data(), bytes.size()));
}

std::string take_blob(VipsBlob* raw) {
    // Owned from the first line, so the blob is released even if building the string throws; the
    // string is copied out before the blob goes.
    const Blob blob(raw);
    std::size_t length = 0;
    const void* data = vips_blob_get(blob.get(), &length);
    return {static_cast<const char*>(data), length};
}

vips::VImage open_source(Loader loader, VipsBlob* blob, int shrink, VipsFailOn fail_on) {
    // The load call that receives these options also deletes them, so they are handed to one call
    // and not touched afterwards.
    vips::VOption* options =
        vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", fail_on);
    switch (loader) {
    case Loader::Jpeg:
        // Only JPEG uses `shrink`; the other loaders ignore it and open at full size. With 2, a
        // 4000x3000 JPEG opens as 2000x1500.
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
    case Loader::Webp:
        return vips::VImage::webpload_buffer(blob, options);
    }
    return {};
}

bool may_be_animated(Loader loader) {
    return loader == Loader::Gif || loader == Loader::Webp;
}

// An `n` of -1 asks for all frames instead of the first. Anything but WebP goes to the GIF loader,
// so ask may_be_animated() before calling this.
vips::VImage open_all_frames(Loader loader, VipsBlob* blob) {
    vips::VOption* options = vips::VImage::option()
                                 ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                 ->set("fail_on", VIPS_FAIL_ON_ERROR)
                                 ->set("n", -1);
    return loader == Loader::Webp ? vips::VImage::webpload_buffer(blob, options)
                                  : vips::VImage::gifload_buffer(blob, options);
}

// The sizes come from the header as opened, so a JPEG opened with a shrink factor would be counted
// at its reduced size.
std::uint64_t held_while_decoding(Loader loader, const vips::VImage& header) {
    const auto pixels =
        static_cast<std::uint64_t>(header.width()) * static_cast<std::uint64_t>(header.height());
    const auto bands = static_cast<std::uint64_t>(header.bands());
    const std::uint64_t sample_bytes = header.format() == VIPS_FORMAT_USHORT ? 2 : 1;
    switch (loader) {
    case Loader::Jpeg: {
        if (!truthy(header, "interlaced")) {
            return 0;
        }
        // Progressive: two bytes per coefficient, for every component at its own resolution.
        if (bands == 3 && header.get_typeof("jpeg-chroma-subsample") != 0) {
            const std::string_view sampling = header.get_string("jpeg-chroma-subsample");
            if (sampling == "4:2:0") {
                // Full-size luma plus two quarter-size chroma planes make 1.5 samples a pixel, at
                // two bytes each: 4000x3000 holds 36,000,000 bytes. For 4:2:2 it is 2 samples, so
                // 48,000,000.
                return pixels * 2 * 3 / 2;
            }
            if (sampling == "4:2:2") {
                return pixels * 2 * 2;
            }
        }
        // Any other sampling is counted as if each component had full resolution: 72,000,000 bytes
        // for three bands at 4000x3000.
        return pixels * 2 * bands;
    }
    case Loader::Png:
        // An interlaced 1000x1000 RGBA picture with 16-bit samples counts 1,000,000 * 4 * 2 =
        // 8,000,000 bytes.
        return truthy(header, "interlaced") ? pixels * bands * sample_bytes : 0;
    case Loader::Gif:
    case Loader::Webp:
        return pixels * 4; // the frame is drawn whole, as RGBA
    case Loader::Tiff:
        return 0;
    }
    return 0;
}

// The limit itself is still accepted. The product is taken in 64 bits, so sides that fit in 32
// bits cannot overflow it.
Status check_pixels(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
    if (width * height > max_pixels) {
        return fail(fmt::format("picture too large: {}x{} is more than {} pixels", width, height,
                                max_pixels));
    }
    return {};
}

namespace {

// Pulls every line of `image` through its decoder on the calling thread, top to bottom, a strip
// at a time, and hands each strip to `take(region, rect)`. libvips before 8.15 sometimes let the
// decoding error of a late strip go unreported from its threaded sinks; a pull on one thread
// reports it every time, the sequential decoders gain nothing from more threads, and the strip
// height decides how many source lines are held at once.
constexpr int kStripLines = 64;

template <typename Take>
void pull_lines(const vips::VImage& image, const std::function<bool()>& stop, Take&& take) {
    CHandle<VipsRegion, g_object_unref> region(vips_region_new(image.get_image()));
    if (!region) {
        throw vips::VError();
    }
    for (int top = 0; top < image.height(); top += kStripLines) {
        // Asked between strips only, so a stop takes effect once the strip in progress is done.
        if (stop && stop()) {
            throw vips::VError("stopped: the asker has gone");
        }
        // The last strip is cut to the lines left: 130 lines are pulled as 64, 64 and 2. Asking
        // beyond the image's height would be an invalid region.
        VipsRect rect{0, top, image.width(), std::min(kStripLines, image.height() - top)};
        if (vips_region_prepare(region.get(), &rect) != 0) {
            throw vips::VError();
        }
        take(region.get(), rect);
    }
}

} // namespace

void pull_and_drop(const vips::VImage& image, const std::function<bool()>& stop) {
    pull_lines(image, stop, [](VipsRegion*, const VipsRect&) {});
}

vips::VImage decode_into_memory(const vips::VImage& image, const std::function<bool()>& stop) {
    vips::VImage out(vips_image_new_memory());
    // The first call copies the header and metadata from `image`, the second allocates the pixels
    // that header describes. Both must come before the first line is written.
    if (vips_image_pipelinev(out.get_image(), VIPS_DEMAND_STYLE_THINSTRIP, image.get_image(),
                             nullptr) != 0 ||
        vips_image_write_prepare(out.get_image()) != 0) {
        throw vips::VError();
    }
    pull_lines(image, stop, [&](VipsRegion* region, const VipsRect& rect) {
        for (int y = rect.top; y < rect.top + rect.height; ++y) {
            // The address is that of column 0 of line y inside the strip, valid only until the
            // region is prepared for the next one, so each line is copied now.
            if (vips_image_write_line(out.get_image(), y, VIPS_REGION_ADDR(region, 0, y)) != 0) {
                throw vips::VError();
            }
        }
    });
    return out;
}

} // namespace platform::image
