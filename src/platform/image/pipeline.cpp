#include "platform/image/pipeline.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/image/encode.h"
#include "platform/image/encode_web.h"
#include "platform/image/resample.h"
#include "platform/image/source.h"
#include "platform/image/vips_picture.h"

namespace platform::image {

namespace {

using Failure = tl::unexpected<PipelineError>;

Failure failure(Stage stage, Error error) {
    return Failure(PipelineError{stage, std::move(error)});
}

Failure failure(Stage stage, std::string message) {
    return failure(stage, Error(std::move(message)));
}

SourceFormat source_format(Format format) {
    switch (format) {
    case Format::Jpeg:
        return SourceFormat::Jpeg;
    case Format::Png:
        return SourceFormat::Png;
    case Format::Any:
        return SourceFormat::Any;
    }
    return SourceFormat::Any;
}

bool asked_to_stop(const PictureJob& job) {
    return job.cancelled && job.cancelled();
}

#if VIPS_MAJOR_VERSION > 8 || VIPS_MINOR_VERSION >= 15
// Stops libvips's evaluation of an image once the job's asker has gone. Runs on libvips's
// worker threads; nothing may be thrown out of it.
void stop_when_cancelled(VipsImage* image, VipsProgress* /*progress*/, void* data) {
    try {
        const auto& cancelled = *static_cast<const std::function<bool()>*>(data);
        if (cancelled()) {
            vips_image_set_kill(image, TRUE);
        }
    } catch (...) {
        vips_image_set_kill(image, TRUE);
    }
}
#endif

// `image` computed into memory. libvips from 8.15 reports every decoding error from its threaded
// sink (a pull in thin strips would decode the lines under a reducer's kernel again for every
// strip); before, one thread pulls it, which reports them.
vips::VImage compute(const vips::VImage& image, const PictureJob& job) {
#if VIPS_MAJOR_VERSION == 8 && VIPS_MINOR_VERSION < 15
    return decode_into_memory(image, job.cancelled);
#else
    if (job.cancelled) {
        vips_image_set_progress(image.get_image(), TRUE);
        g_signal_connect(image.get_image(), "eval", G_CALLBACK(stop_when_cancelled),
                         const_cast<std::function<bool()>*>(&job.cancelled));
    }
    return image.copy_memory();
#endif
}

// A source this big is box-shrunk by whole factors into memory first, and only that small
// picture is resampled: the resampler's demand on a streaming source, kernel overlap and float
// copies included, held half as much again (measured on an 8000² 16-bit RGBA PNG: 162 MB
// against 112 MB).
constexpr std::uint64_t kBigSourceBytes = 64ULL << 20U;

vips::VImage box_shrunk_if_big(const vips::VImage& image, Size target, const PictureJob& job) {
    const auto line_bytes = static_cast<std::uint64_t>(image.width()) *
                            static_cast<std::uint64_t>(VIPS_IMAGE_SIZEOF_PEL(image.get_image()));
    if (line_bytes * static_cast<std::uint64_t>(image.height()) <= kBigSourceBytes) {
        return image;
    }
    // Whole factors that leave at least twice the target, as the resampler's own pre-shrink.
    const int hshrink = std::max<int>(1, static_cast<int>(image.width() / (2 * target.width)));
    const int vshrink = std::max<int>(1, static_cast<int>(image.height() / (2 * target.height)));
    if (hshrink == 1 && vshrink == 1) {
        return image;
    }
    // Averaged premultiplied, so clear pixels lend no colour to their neighbours.
    const bool alpha = image.bands() == 2 || image.bands() == 4;
    const vips::VImage shrunk =
        alpha ? image.premultiply().shrink(hshrink, vshrink).unpremultiply().cast(image.format())
              : image.shrink(hshrink, vshrink);
    return compute(shrunk, job);
}

std::uint64_t whole_bytes(const vips::VImage& header) {
    const std::uint64_t sample = header.format() == VIPS_FORMAT_USHORT ? 2 : 1;
    return static_cast<std::uint64_t>(header.width()) *
           static_cast<std::uint64_t>(header.height()) *
           static_cast<std::uint64_t>(header.bands()) * sample;
}

Status check_target(Size target) {
    if (target.width < 1 || target.height < 1 ||
        static_cast<std::uint64_t>(target.width) * static_cast<std::uint64_t>(target.height) >
            kDefaultMaxSourcePixels) {
        return fail(fmt::format("target size {}x{} is out of range", target.width, target.height));
    }
    return {};
}

// The decoded picture as the loaders give it: CMYK as RGB, a palette PNG remembering its depth.
struct Opened {
    vips::VImage image;
    int palette_bits = 0;
};

Opened as_decoded(Loader loader, vips::VImage image) {
    int palette_bits = 0;
    if (loader == Loader::Jpeg && image.interpretation() == VIPS_INTERPRETATION_CMYK) {
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    } else if (loader == Loader::Png && image.get_typeof("palette-bit-depth") != 0) {
        palette_bits = image.get_int("palette-bit-depth");
    }
    return {std::move(image), palette_bits};
}

// libjpeg reports a scan that runs out of data (a cut file, or a frame header that claims more
// than the data holds) only as a warning, and fills the rest grey. JPEGs are therefore read
// failing on warnings; a warning that leaves every pixel intact (extraneous bytes between
// segments, an odd JFIF revision...) reads them again failing on errors only.
bool damage_warning(std::string_view text) {
    for (std::string_view damage :
         {"premature end", "Huffman", "found marker", "Bogus", "progression", "image truncated"}) {
        if (text.find(damage) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

Result<std::string> encode_output(const Picture& picture, const PictureJob& job) {
    switch (job.output) {
    case Output::Png:
        return encode_png(picture);
    case Output::Webp:
        return encode_webp(picture, job.quality, job.effort);
    case Output::Avif:
        return encode_avif(picture, job.quality, job.effort);
    case Output::Rgba:
        return rgba_pixels(picture);
    case Output::Jpeg:
        break;
    }
    return encode_jpeg(picture, job.quality);
}

} // namespace

namespace {

// Time from one mark to the next, added to a stage.
class Stopwatch {
public:
    void into(std::chrono::nanoseconds& stage) {
        const auto now = std::chrono::steady_clock::now();
        stage += now - last_;
        last_ = now;
    }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

} // namespace

tl::expected<MadePicture, PipelineError> make_picture(std::string_view bytes,
                                                      const PictureJob& job) {
    Stopwatch watch;
    MadePicture made;
    auto loader = sniff(bytes, source_format(job.source));
    if (!loader) {
        return failure(Stage::Decode, loader.error());
    }
    WorkGate::Pass pass;
    if (job.gate != nullptr) {
        auto entered = job.gate->enter(job.deadline, job.cancelled, job.spare_slots);
        if (!entered) {
            return failure(Stage::Admit, entered.error());
        }
        pass = std::move(*entered);
    }
    watch.into(made.times.wait);
    const char* name = loader_name(*loader);
    const Blob blob = blob_over(bytes);
    Picture picture;
    try {
        const vips::VImage header = open_source(*loader, blob.get());
        made.stored = {header.width(), header.height()};
        const auto pixels = static_cast<std::uint64_t>(made.stored.width) *
                            static_cast<std::uint64_t>(made.stored.height);
        if (auto ok =
                check_pixels(static_cast<std::uint64_t>(made.stored.width),
                             static_cast<std::uint64_t>(made.stored.height), job.max_source_pixels);
            !ok) {
            return failure(Stage::Decode, fmt::format("{}: {}", name, ok.error().message));
        }
        const std::optional<Size> target = job.target ? job.target(made.stored) : std::nullopt;
        if (target) {
            if (auto ok = check_target(*target); !ok) {
                return failure(Stage::Resize, ok.error());
            }
        }
        const bool whole = target && *target == made.stored;
        if (job.gate != nullptr) {
            const std::uint64_t held =
                held_while_decoding(*loader, header) + (whole ? whole_bytes(header) : 0);
            if (auto admitted = job.gate->admit(pass, pixels, held, job.deadline, job.cancelled);
                !admitted) {
                return failure(Stage::Admit, admitted.error());
            }
        }
        if (asked_to_stop(job)) {
            return failure(Stage::Admit, "the asker has gone");
        }
        watch.into(made.times.header);
        // Throws VError on damage.
        auto decode = [&](VipsFailOn fail_on) {
            if (!target) {
                // Every pixel through the decoder and dropped; JPEGs at the smallest scale,
                // which still reads and entropy-decodes every scan.
                const int shrink =
                    *loader == Loader::Jpeg ? jpeg_shrink_for(made.stored, Size{1, 1}) : 1;
                pull_and_drop(open_source(*loader, blob.get(), shrink, fail_on), job.cancelled);
                return Picture();
            }
            if (whole) {
                Opened opened = as_decoded(*loader, open_source(*loader, blob.get(), 1, fail_on));
                return PictureAccess::wrap(decode_into_memory(opened.image, job.cancelled),
                                           opened.palette_bits);
            }
            const int shrink = *loader == Loader::Jpeg ? jpeg_shrink_for(made.stored, *target) : 1;
            Opened opened = as_decoded(*loader, open_source(*loader, blob.get(), shrink, fail_on));
            const vips::VImage reduced = box_shrunk_if_big(opened.image, *target, job);
            return PictureAccess::wrap(
                compute(resize_lazily(reduced, opened.palette_bits, *target), job));
        };
        if (*loader != Loader::Jpeg) {
            picture = decode(VIPS_FAIL_ON_ERROR);
        } else {
            try {
                picture = decode(VIPS_FAIL_ON_WARNING);
            } catch (const vips::VError& e) {
                const std::string text = vips_error_text(e);
                if (damage_warning(text) || asked_to_stop(job)) {
                    throw vips::VError(text);
                }
                picture = decode(VIPS_FAIL_ON_ERROR);
            }
        }
        watch.into(made.times.decode_resize);
        if (!target) {
            return made;
        }
    } catch (const vips::VError& e) {
        if (asked_to_stop(job)) {
            return failure(Stage::Admit, "the asker has gone");
        }
        return failure(Stage::Decode, fmt::format("{}: {}", name, vips_error_text(e)));
    }

    if (job.turn) {
        if (asked_to_stop(job)) {
            return failure(Stage::Admit, "the asker has gone");
        }
        auto turned = turn(picture, *job.turn);
        if (!turned) {
            return failure(Stage::Resize, turned.error());
        }
        picture = std::move(*turned);
    }
    if (job.framing) {
        auto framed = frame(picture, *job.framing);
        if (!framed) {
            return failure(Stage::Resize, framed.error());
        }
        picture = std::move(*framed);
    }
    watch.into(made.times.turn);
    auto encoded = encode_output(picture, job);
    watch.into(made.times.encode);
    if (!encoded) {
        return failure(Stage::Encode, encoded.error());
    }
    if (encoded->empty()) {
        return failure(Stage::Encode, "the encoder wrote nothing");
    }
    made.made = picture.size();
    made.bytes = std::move(*encoded);
    return made;
}

} // namespace platform::image
