// The picture work of one proxy request, stage by stage: the header, the EXIF orientation, the
// decode at the scale the target allows, the resample, the turn and the encode.
#include <string>

#include <benchmark/benchmark.h>
#include <vips/vips8>

#include "platform/image/decode.h"
#include "platform/image/encode.h"
#include "platform/image/resample.h"
#include "platform/image/runtime.h"
#include "service/orientation.h"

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
    return image::fit_size(*image::read_size(bytes), {width, 0});
}

void BM_ProxyHeaderAndOrientation(benchmark::State& state) {
    const std::string& bytes = source(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(image::read_size(bytes));
        benchmark::DoNotOptimize(service::readOrientation(bytes));
    }
}
BENCHMARK(BM_ProxyHeaderAndOrientation)->Arg(0)->Arg(1);

void BM_ProxyDecode(benchmark::State& state) {
    const std::string& bytes = source(static_cast<int>(state.range(0)));
    image::DecodeOptions options;
    options.target = target_of(bytes, state.range(0) == 0 ? 200 : 300);
    for (auto _ : state) {
        benchmark::DoNotOptimize(image::decode_jpeg(bytes, options));
    }
    image::finish_job();
}
BENCHMARK(BM_ProxyDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ProxyResizeTurnEncode(benchmark::State& state) {
    const std::string& bytes = source(static_cast<int>(state.range(0)));
    image::DecodeOptions options;
    options.target = target_of(bytes, state.range(0) == 0 ? 200 : 300);
    const auto decoded = *image::decode_jpeg(bytes, options);
    for (auto _ : state) {
        auto resized = image::resize(decoded, options.target);
        auto turned = service::applyOrientation(*resized, 6);
        auto prepared = image::prepare_for_jpeg(*turned);
        benchmark::DoNotOptimize(image::encode_jpeg(*prepared, 75));
    }
    image::finish_job();
}
BENCHMARK(BM_ProxyResizeTurnEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
