/*
 * Supplies the benchmarks' pictures and the settings and gate they are processed under. A fixed
 * recipe table drives everything: names come from it without making a picture, while the pictures
 * are read from a directory or synthesised from fixed seeds on first use and then kept for the
 * process. Starting the image work comes first, since it publishes the settings that the gate and
 * the thumbnails read; the functions that need it call it themselves, and repeated calls cost
 * nothing more. Writing the fixtures makes the pictures afresh and runs each through the thumbnail
 * code.
 */
#include "thumb_fixtures.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include <vips/vips8>

#include "platform/config/config.h"
#include "platform/image/runtime.h"
#include "service/image_work.h"
#include "service/settings.h"
#include "service/thumbs/orientation.h"
#include "service/thumbs/thumbnail.h"

namespace bench {

namespace {

// Names the directory of ready-made pictures; unset or empty means they are synthesised.
constexpr const char* kFixturesEnv = "GLIMMERBOX_THUMB_FIXTURES";

// What a camera records, 8-bit sRGB: colour gradients under fine fractal texture (foliage, fabric,
// gravel) and sensor noise. Compresses as camera files do (3-4 MB at 12 MP, quality 90, 4:2:0);
// smooth gradients compress to a third of that and flatter every stage that scales with the
// compressed size.
vips::VImage photo_like(int width, int height, int seed) {
    vips::VImage xy = vips::VImage::xyz(width, height);
    vips::VImage x = xy[0] / static_cast<double>(width);
    vips::VImage y = xy[1] / static_cast<double>(height);
    // Plasma-like texture: noise at three scales, each smoothly enlarged to the full size.
    vips::VImage texture = vips::VImage::black(width, height);
    // Coarser scales get stronger noise: sigma is about 6.7, 8 and 14 for scales 2, 6 and 24.
    for (const int scale : {2, 6, 24}) {
        // The small size is rounded up so that the enlarged noise covers the picture before the
        // crop: a width of 1000 at scale 6 gives 167, enlarged to 1002 and cut back to 1000.
        const vips::VImage octave =
            vips::VImage::gaussnoise((width + scale - 1) / scale, (height + scale - 1) / scale,
                                     vips::VImage::option()
                                         ->set("sigma", 6.0 + scale / 3.0)
                                         ->set("mean", 0.0)
                                         ->set("seed", seed + scale))
                .resize(scale, vips::VImage::option()->set("kernel", VIPS_KERNEL_LINEAR))
                .crop(0, 0, width, height);
        texture = texture + octave;
    }
    vips::VImage r = x * 180 + 40 + texture;
    // libvips takes sine arguments in degrees, so 720 gives two full waves across the width,
    // shifted into 0 to 1 before scaling.
    vips::VImage g = ((x * 720.0).sin() * 0.5 + 0.5) * 120 + y * 100 + texture * 0.8;
    vips::VImage b = (x + y) * 90 + 30 + texture * 1.2;
    // Each band needs its own seed, or the noise would be the same grey grain in all three. Seeds
    // 1, 2 and 3 give 3-5, 6-8 and 9-11, so the pictures do not share one either.
    auto noise = [&](int band) {
        return vips::VImage::gaussnoise(width, height,
                                        vips::VImage::option()
                                            ->set("sigma", 7.0)
                                            ->set("mean", 0.0)
                                            ->set("seed", seed * 3 + band));
    };
    // The cast drops fractions and clips to 0-255, so values are rounded first.
    return vips::VImage::bandjoin({r + noise(0), g + noise(1), b + noise(2)})
        .rint()
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Takes ownership of a buffer libvips allocated: the bytes are copied out and the buffer is
// released with GLib's own free.
std::string take(void* data, std::size_t length) {
    std::string bytes(static_cast<const char*>(data), length);
    g_free(data);
    return bytes;
}

// A camera-like JPEG: quality 90, 4:2:0; with EXIF holding `orientation` when it is not 0.
std::string camera_jpeg(int width, int height, int seed, int orientation) {
    // Renders the lazy pipeline into memory once, so the save reads finished pixels.
    vips::VImage image = photo_like(width, height, seed).copy_memory();
    if (orientation != 0) {
        image.set("orientation", orientation); // written into a new EXIF block on save
    }
    void* data = nullptr;
    std::size_t length = 0;
    // Metadata is stripped only when there is no orientation to keep; stripping otherwise would
    // drop the EXIF tag set above.
    image.write_to_buffer(".jpg", &data, &length,
                          vips::VImage::option()
                              ->set("Q", 90)
                              ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON)
                              ->set("strip", orientation == 0));
    return take(data, length);
}

// An RGBA PNG whose alpha falls from opaque (top-left) to a quarter (bottom-right), saved with
// adaptive row filters as most encoders do.
std::string rgba_png(int width, int height, int seed) {
    vips::VImage xy = vips::VImage::xyz(width, height);
    // The two fractions add up to almost 2 in the last corner, so alpha ends near 255 - 192 = 63.
    vips::VImage alpha =
        255 - (xy[0] / static_cast<double>(width) + xy[1] / static_cast<double>(height)) * 96;
    // Alpha is cast to 8 bits before the join, since a float band would turn the whole picture
    // into float.
    vips::VImage image =
        photo_like(width, height, seed)
            .bandjoin(alpha.rint().cast(VIPS_FORMAT_UCHAR))
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
            .copy_memory();
    void* data = nullptr;
    std::size_t length = 0;
    image.write_to_buffer(".png", &data, &length,
                          vips::VImage::option()
                              ->set("compression", 6)
                              ->set("filter", VIPS_FOREIGN_PNG_FILTER_ALL)
                              ->set("strip", true));
    return take(data, length);
}

// One picture: the name serves as benchmark name and file stem, and the maker runs only when the
// bytes are wanted.
struct Recipe {
    const char* name;
    const char* extension;
    std::string (*make)();
};

// Order matters: benchmarks pick pictures by index, and the proxy benchmarks treat 0 and 1 as the
// JPEGs. The entries are constants, so other files' static initialisers can already read the names
// when registering benchmarks.
const Recipe kRecipes[] = {
    {"jpeg_4000x3000_o6", ".jpg", [] { return camera_jpeg(4000, 3000, 1, 6); }},
    {"jpeg_1000x600", ".jpg", [] { return camera_jpeg(1000, 600, 2, 0); }},
    {"png_rgba_1920x1080", ".png", [] { return rgba_png(1920, 1080, 3); }},
};

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Flushing before the check brings out errors of buffered writes; a failed open or write also
// leaves the stream false.
bool write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

} // namespace

void start_thumbnail_work() {
    static std::once_flag once;
    // Benchmark threads may arrive together: one does the work while the others wait. If it
    // throws, the flag stays unset and the next call tries again.
    std::call_once(once, [] {
        platform::config::Config config;
        if (std::getenv(platform::config::kConfigPathEnv) != nullptr) {
            auto loaded = platform::config::load_app_config("glimmerbox_bench");
            if (!loaded) {
                throw std::runtime_error("configuration: " + loaded.error().message);
            }
            config = *loaded;
        }
        // Each side is filled in separately, so a configuration that sets only one keeps it and
        // gets 200 for the other.
        for (const char* side : {"thumbwidth", "thumbheight"}) {
            if (config.get(side).empty()) {
                config.set(side, "200");
            }
        }
        // Must precede the image start, which takes its thread count from the published settings.
        service::publish_settings(service::read_settings(config).settings);
        if (auto ready = platform::image::init(
                {.parallel_jobs = service::image_threads(*service::settings()), .cores = 0});
            !ready) {
            throw std::runtime_error(ready.error().message);
        }
    });
}

platform::image::WorkGate& thumbnail_gate() {
    start_thumbnail_work();
    // Built on the first call, after the settings exist, and shared by all callers from then on.
    static const auto gate = service::make_image_gate(*service::settings());
    return *gate;
}

std::vector<std::string> thumb_fixture_names() {
    std::vector<std::string> names;
    for (const Recipe& recipe : kRecipes) {
        names.emplace_back(recipe.name);
    }
    return names;
}

const std::vector<ThumbFixture>& thumb_fixtures() {
    // The first caller makes or reads all the pictures while concurrent callers wait; later calls
    // return the same vector, so references into it stay valid.
    static const std::vector<ThumbFixture> fixtures = [] {
        start_thumbnail_work();
        const char* dir = std::getenv(kFixturesEnv);
        std::vector<ThumbFixture> made;
        for (const Recipe& recipe : kRecipes) {
            std::string bytes = dir != nullptr && *dir != '\0'
                                    ? read_file(std::filesystem::path(dir) /
                                                (std::string(recipe.name) + recipe.extension))
                                    : recipe.make();
            made.push_back({recipe.name, recipe.extension, std::move(bytes)});
        }
        return made;
    }();
    return fixtures;
}

// Makes the pictures from the recipes even when the fixtures directory variable is set. It stops
// at the first failure, leaving files already written in place; exceptions from starting, making
// or creating the directory also become false.
bool write_thumb_fixtures(const std::filesystem::path& dir) {
    try {
        start_thumbnail_work();
        std::filesystem::create_directories(dir);
        for (const Recipe& recipe : kRecipes) {
            const std::string stem = std::string(recipe.name) + recipe.extension;
            const std::string bytes = recipe.make();
            auto thumbnail =
                service::thumbnail_bytes(*service::settings(), thumbnail_gate(), bytes,
                                         recipe.extension, service::readOrientation(bytes));
            if (!thumbnail) {
                std::cerr << stem << ": " << thumbnail.error().error.message << "\n";
                return false;
            }
            if (!write_file(dir / stem, bytes) ||
                !write_file(dir / ("ours-" + stem), thumbnail->bytes)) {
                std::cerr << "cannot write into " << dir << "\n";
                return false;
            }
        }
        return true;
    } catch (const std::exception& e) {
        std::cerr << "fixtures: " << e.what() << "\n";
        return false;
    }
}

} // namespace bench
