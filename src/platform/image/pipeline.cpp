#include "platform/image/pipeline.h"

#include <algorithm>
#include <vector>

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
    case Format::Gif:
        return SourceFormat::Gif;
    case Format::Webp:
        return SourceFormat::Webp;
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
    case Output::Gif:
        return encode_gif(picture);
    case Output::Rgba:
        return rgba_pixels(picture);
    case Output::Jpeg:
        break;
    }
    return encode_jpeg(picture, job.quality);
}

bool animates(Output output) {
    return output == Output::Gif || output == Output::Webp;
}

#if VIPS_MAJOR_VERSION > 8 || VIPS_MINOR_VERSION >= 15
// Where the placing fraction (0 left or top, 1 right or bottom) puts a side of `side` centred
// on `centre` within `whole`.
double centred_on(int centre, int side, int whole) {
    if (side >= whole) {
        return 0.5;
    }
    const int left = centre - side / 2;
    return std::clamp(static_cast<double>(left) / static_cast<double>(whole - side), 0.0, 1.0);
}
#endif

// A smart cut as a plain cut at the place the first frame draws the eye, so that every frame is
// cut at the same place and the picture does not wander. libvips before 8.15 does not tell the
// place: the middle then.
Framing steady_cut(const Picture& first, Framing framing) {
    framing.kind = Framing::Kind::cut;
    framing.x = 0.5;
    framing.y = 0.5;
#if VIPS_MAJOR_VERSION > 8 || VIPS_MINOR_VERSION >= 15
    const vips::VImage& image = PictureAccess::image(first);
    const int width = static_cast<int>(std::min<std::int64_t>(
        framing.box.width > 0 ? framing.box.width : image.width(), image.width()));
    const int height = static_cast<int>(std::min<std::int64_t>(
        framing.box.height > 0 ? framing.box.height : image.height(), image.height()));
    if (width < image.width() || height < image.height()) {
        int x = 0;
        int y = 0;
        (void)image.smartcrop(width, height,
                              vips::VImage::option()
                                  ->set("interesting", VIPS_INTERESTING_ATTENTION)
                                  ->set("attention_x", &x)
                                  ->set("attention_y", &y));
        framing.x = centred_on(x, width, image.width());
        framing.y = centred_on(y, height, image.height());
    }
#else
    (void)first;
#endif
    return framing;
}

// The frames of `roll` (`frames` of them stacked top to bottom), each turned and framed as the
// job asks, stacked again.
tl::expected<vips::VImage, PipelineError> each_frame(const vips::VImage& roll, int frames,
                                                     const PictureJob& job) {
    const int page = roll.height() / frames;
    std::optional<Framing> framing = job.framing;
    std::vector<vips::VImage> made;
    made.reserve(static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        if (asked_to_stop(job)) {
            return failure(Stage::Admit, "the asker has gone");
        }
        Picture one = PictureAccess::wrap(roll.extract_area(0, i * page, roll.width(), page));
        if (job.turn) {
            auto turned = turn(one, *job.turn);
            if (!turned) {
                return failure(Stage::Resize, turned.error());
            }
            one = std::move(*turned);
        }
        if (framing) {
            if (framing->kind == Framing::Kind::smart_cut) {
                framing = steady_cut(one, *framing);
            }
            auto framed = frame(one, *framing);
            if (!framed) {
                return failure(Stage::Resize, framed.error());
            }
            one = std::move(*framed);
        }
        made.push_back(PictureAccess::image(one));
    }
    return vips::VImage::arrayjoin(made, vips::VImage::option()->set("across", 1)).copy_memory();
}

// Copies an array-of-int field ("delay") from one image to another, when the first has it.
void copy_ints(const vips::VImage& from, vips::VImage& to, const char* field) {
    int* values = nullptr;
    int count = 0;
    if (from.get_typeof(field) != 0 &&
        vips_image_get_array_int(from.get_image(), field, &values, &count) == 0) {
        vips_image_set_array_int(to.get_image(), field, values, count);
    }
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

// Every frame of an animated source resized to `target` (one frame's size) by the image
// library's thumbnailer over the stacked frames (which shrinks on load where the format can),
// then turned and framed frame by frame, and encoded with its delays and loop count. Runs inside
// make_picture's try: the library's errors are thrown.
tl::expected<MadePicture, PipelineError> make_animation(MadePicture made, Stopwatch& watch,
                                                        WorkGate::Pass& pass, VipsBlob* blob,
                                                        const vips::VImage& all, Size target,
                                                        const PictureJob& job) {
    const auto frames = static_cast<int>(made.frames);
    const auto frame_pixels = static_cast<std::uint64_t>(made.stored.width) *
                              static_cast<std::uint64_t>(made.stored.height);
    if (job.gate != nullptr) {
        // The decoder's canvas, and every frame made.
        const std::uint64_t held =
            frame_pixels * 4 + static_cast<std::uint64_t>(target.width) *
                                   static_cast<std::uint64_t>(target.height) * 4 *
                                   static_cast<std::uint64_t>(frames);
        if (auto admitted = job.gate->admit(pass, frame_pixels * static_cast<std::uint64_t>(frames),
                                            held, job.deadline, job.cancelled);
            !admitted) {
            return failure(Stage::Admit, admitted.error());
        }
    }
    if (asked_to_stop(job)) {
        return failure(Stage::Admit, "the asker has gone");
    }
    watch.into(made.times.header);
    vips::VImage roll =
        compute(vips::VImage::thumbnail_buffer(blob, static_cast<int>(target.width),
                                               vips::VImage::option()
                                                   ->set("height", static_cast<int>(target.height))
                                                   ->set("size", VIPS_SIZE_FORCE)
                                                   ->set("no_rotate", true)
                                                   ->set("fail_on", VIPS_FAIL_ON_ERROR)
                                                   ->set("option_string", "n=-1")),
                job);
    if (roll.height() % frames != 0) {
        return failure(Stage::Resize,
                       fmt::format("{} frames do not stack to {} lines", frames, roll.height()));
    }
    watch.into(made.times.decode_resize);
    if (job.turn || job.framing) {
        auto turned = each_frame(roll, frames, job);
        if (!turned) {
            return tl::unexpected(std::move(turned.error()));
        }
        roll = std::move(*turned);
    }
    roll = roll.copy();
    roll.set("page-height", roll.height() / frames);
    copy_ints(all, roll, "delay");
    if (all.get_typeof("loop") != 0) {
        roll.set("loop", all.get_int("loop"));
    }
    watch.into(made.times.turn);
    auto encoded = encode_output(PictureAccess::wrap(roll), job);
    watch.into(made.times.encode);
    if (!encoded) {
        return failure(Stage::Encode, encoded.error());
    }
    made.made = {roll.width(), roll.height() / frames};
    made.made_frames = frames;
    made.bytes = std::move(*encoded);
    return made;
}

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
        made.format = name;
        made.has_alpha = vips_image_hasalpha(header.get_image()) != 0;
        const bool animate = job.max_frames > 0 && target && animates(job.output);
        if (may_be_animated(*loader) && (animate || job.count_frames)) {
            const vips::VImage all = open_all_frames(*loader, blob.get());
            made.frames = std::max(1, vips_image_get_n_pages(all.get_image()));
            if (animate && made.frames > 1) {
                if (made.frames > job.max_frames) {
                    made.first_frame_only =
                        fmt::format("{} frames, more than {}", made.frames, job.max_frames);
                } else if (pixels * static_cast<std::uint64_t>(made.frames) >
                           job.max_source_pixels) {
                    made.first_frame_only =
                        fmt::format("{} pixels over its {} frames, more than {}",
                                    pixels * static_cast<std::uint64_t>(made.frames), made.frames,
                                    job.max_source_pixels);
                } else {
                    return make_animation(std::move(made), watch, pass, blob.get(), all, *target,
                                          job);
                }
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
