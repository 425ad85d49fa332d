// The picture part of a thumbnail, in process: from downloaded bytes to the encoded thumbnail
// (EXIF orientation, header, decode with shrink-on-load, Lanczos-3, turn, encode) for the three
// pictures of thumb_fixtures.h into the configured 200 x 200 box, with one and with two jobs
// side by side. Times are wall clock; CPU time is the whole process's, so the image library's
// worker threads count. bench/thumbs.sh runs the reference pipeline beside this one.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "service/settings.h"
#include "service/thumbs/orientation.h"
#include "service/thumbs/thumbnail.h"
#include "thumb_fixtures.h"

namespace {

void BM_Thumbnail(benchmark::State& state, std::size_t index) {
    const bench::ThumbFixture& fixture = bench::thumb_fixtures().at(index);
    std::size_t thumbnail_bytes = 0;
    for (auto _ : state) {
        const std::int64_t orientation = service::readOrientation(fixture.bytes);
        auto thumbnail = service::thumbnail_bytes(*service::settings(), bench::thumbnail_gate(),
                                                  fixture.bytes, fixture.extension, orientation);
        if (!thumbnail) {
            state.SkipWithError(thumbnail.error().error.message.c_str());
            break;
        }
        thumbnail_bytes = thumbnail->bytes.size();
        benchmark::DoNotOptimize(thumbnail);
    }
    state.counters["pictures"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // Sizes are the same on every thread: averaged, not summed.
    state.counters["source_kB"] = benchmark::Counter(
        static_cast<double>(fixture.bytes.size()) / 1024, benchmark::Counter::kAvgThreads);
    state.counters["thumb_kB"] = benchmark::Counter(static_cast<double>(thumbnail_bytes) / 1024,
                                                    benchmark::Counter::kAvgThreads);
}

// Registered by name so each picture shows as itself; the pictures are made on first use.
const bool kRegistered = [] {
    const std::vector<std::string> names = bench::thumb_fixture_names();
    for (std::size_t i = 0; i < names.size(); ++i) {
        benchmark::RegisterBenchmark(("BM_Thumbnail/" + names[i]).c_str(), BM_Thumbnail, i)
            ->MeasureProcessCPUTime()
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->Threads(1)
            ->Threads(2);
    }
    return true;
}();

} // namespace
