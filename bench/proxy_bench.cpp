// The picture work of one proxy request through the pipeline, stage by stage: the header, the
// EXIF orientation, the decode at the scale the target allows with the resample, the turn and
// the encode.
#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <vips/vips8>

#include "platform/image/header_size.h"
#include "platform/image/pipeline.h"
#include "platform/image/resample.h"
#include "platform/image/runtime.h"
#include "service/thumbs/orientation.h"
#include "thumb_fixtures.h"

namespace {

namespace image = platform::image;

// A photo-like JPEG (gradients and noise) of the given size, encoded by libvips at quality 90.
std::string photo_jpeg(int width, int height) {
    (void)image::init({.parallel_jobs = 1, .cores = 1});
    vips::VImage noise =
        vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("sigma", 20));
    vips::VImage x = vips::VImage::xyz(width, height);
    vips::VImage bands = (x[0] * (255.0 / width)).bandjoin(x[1] * (255.0 / height)).bandjoin(128);
    vips::VImage picture =
        (bands + noise)
            .cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    void* buffer = nullptr;
    size_t size = 0;
    picture.write_to_buffer(".jpg", &buffer, &size, vips::VImage::option()->set("Q", 90));
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

const std::string& source(int which) {
    static const std::string big = photo_jpeg(4000, 3000);
    static const std::string mid = photo_jpeg(1000, 600);
    return which == 0 ? big : mid;
}

image::Size target_of(const std::string& bytes, std::int64_t width) {
    return image::fit_size(*image::trusted_header_size(bytes), {width, 0});
}

void BM_ProxyHeaderAndOrientation(benchmark::State& state) {
    const std::string& bytes = source(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(image::trusted_header_size(bytes));
        benchmark::DoNotOptimize(service::readOrientation(bytes));
    }
}
BENCHMARK(BM_ProxyHeaderAndOrientation)->Arg(0)->Arg(1);

// The pipeline of a JPEG miss (turned as orientation 6, JPEG at quality 75), with the pipeline's
// own stage times as counters, in milliseconds per picture: decode and resample run as one
// streaming pass, so they are one figure.
void BM_ProxyStages(benchmark::State& state) {
    const std::string& bytes = source(static_cast<int>(state.range(0)));
    image::PictureJob job;
    job.source = image::Format::Jpeg;
    const image::Size target = target_of(bytes, state.range(0) == 0 ? 200 : 300);
    job.target = [target](image::Size) -> std::optional<image::Size> { return target; };
    job.turn = service::orientation_turn(6);
    job.output = image::Output::Jpeg;
    job.quality = 75;
    image::StageTimes total;
    for (auto _ : state) {
        auto made = image::make_picture(bytes, job);
        if (!made) {
            state.SkipWithError(made.error().error.message.c_str());
            break;
        }
        total.header += made->times.header;
        total.decode_resize += made->times.decode_resize;
        total.turn += made->times.turn;
        total.encode += made->times.encode;
    }
    image::finish_job();
    const auto per_picture = [&](std::chrono::nanoseconds time) {
        return benchmark::Counter(std::chrono::duration<double, std::milli>(time).count(),
                                  benchmark::Counter::kAvgIterations);
    };
    state.counters["header_ms"] = per_picture(total.header);
    state.counters["decode_resize_ms"] = per_picture(total.decode_resize);
    state.counters["turn_ms"] = per_picture(total.turn);
    state.counters["encode_ms"] = per_picture(total.encode);
}
BENCHMARK(BM_ProxyStages)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A proxy miss in each output format, and the encoder alone: range(0) the picture of
// thumb_fixtures() (0: 4000x3000 lying on its side at w_200, 1: 1000x600 at w_300), range(1) the
// format (0 JPEG, 1 WebP, 2 AVIF), range(2) the quality, range(3) the effort. The counter "bytes"
// is the reply's size.
image::Output output_of(std::int64_t format) {
    return format == 1 ? image::Output::Webp
                       : (format == 2 ? image::Output::Avif : image::Output::Jpeg);
}

const std::string& fixture(std::int64_t which) {
    bench::start_thumbnail_work();
    return bench::thumb_fixtures().at(static_cast<std::size_t>(which)).bytes;
}

void BM_ProxyMissByFormat(benchmark::State& state) {
    const std::string& bytes = fixture(state.range(0));
    image::PictureJob job;
    job.source = image::Format::Jpeg;
    const image::Size target = target_of(bytes, state.range(0) == 0 ? 200 : 300);
    job.target = [target](image::Size) -> std::optional<image::Size> { return target; };
    job.turn = service::orientation_turn(service::readOrientation(bytes));
    job.output = output_of(state.range(1));
    job.quality = static_cast<int>(state.range(2));
    job.effort = static_cast<int>(state.range(3));
    std::size_t size = 0;
    for (auto _ : state) {
        auto made = image::make_picture(bytes, job);
        size = made && made->bytes ? made->bytes->size() : 0;
    }
    image::finish_job();
    state.counters["bytes"] = static_cast<double>(size);
}

// The encoder alone, as near as the one entry allows: the resized picture, kept as a PNG, made
// again at its own size in each format (decoding a thumbnail-sized PNG is a small part of it).
void BM_ProxyEncodeByFormat(benchmark::State& state) {
    const std::string& bytes = fixture(state.range(0));
    image::PictureJob resize;
    resize.source = image::Format::Jpeg;
    const image::Size target = target_of(bytes, state.range(0) == 0 ? 200 : 300);
    resize.target = [target](image::Size) -> std::optional<image::Size> { return target; };
    resize.output = image::Output::Png;
    const std::string lossless = *image::make_picture(bytes, resize)->bytes;
    image::PictureJob job;
    job.source = image::Format::Png;
    job.target = [](image::Size stored) -> std::optional<image::Size> { return stored; };
    job.output = output_of(state.range(1));
    job.quality = static_cast<int>(state.range(2));
    job.effort = static_cast<int>(state.range(3));
    std::string encoded;
    for (auto _ : state) {
        auto made = image::make_picture(lossless, job);
        encoded = made && made->bytes ? std::move(*made->bytes) : std::string();
    }
    image::finish_job();
    state.counters["bytes"] = static_cast<double>(encoded.size());
    if (encoded.empty()) {
        return;
    }
    // Fidelity against the picture before encoding, in dB: equal PSNR, comparable quality.
    const vips::VImage before =
        vips::VImage::new_from_buffer(lossless.data(), lossless.size(), "").cast(VIPS_FORMAT_FLOAT);
    const vips::VImage after =
        vips::VImage::new_from_buffer(encoded.data(), encoded.size(), "").cast(VIPS_FORMAT_FLOAT);
    const double mse = ((before - after) * (before - after)).avg();
    state.counters["psnr"] = 10 * std::log10(255.0 * 255.0 / mse);
}

// JPEG q75 (the proxy's), then the WebP and AVIF settings weighed for the defaults.
void format_cases(benchmark::internal::Benchmark* bench) {
    for (std::int64_t which : {0, 1}) {
        bench->Args({which, 0, 75, 0});
        for (std::int64_t quality : {75, 80}) {
            for (std::int64_t effort : {2, 4}) {
                bench->Args({which, 1, quality, effort});
            }
        }
        for (std::int64_t quality : {45, 50, 55}) {
            for (std::int64_t effort : {0, 2, 4}) {
                bench->Args({which, 2, quality, effort});
            }
        }
    }
}
// CPU time of the whole process: libvips's own threads do most of the work.
BENCHMARK(BM_ProxyMissByFormat)
    ->Apply(format_cases)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProxyEncodeByFormat)
    ->Apply(format_cases)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
