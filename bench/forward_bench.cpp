// Enrichment of a creation record, in process: from downloaded bytes to the record's sizes, with
// and without the ThumbHash placeholder (callback_thumbhash), for the pictures of
// thumb_fixtures.h (the 12 MP camera-like JPEG among them). CPU time is the whole process's, so
// the image library's worker threads count.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "service/forward/forward.h"
#include "service/settings.h"
#include "thumb_fixtures.h"

namespace {

void BM_Enrich(benchmark::State& state, std::size_t index, bool placeholder) {
    bench::start_thumbnail_work();
    const bench::ThumbFixture& fixture = bench::thumb_fixtures().at(index);
    for (auto _ : state) {
        auto measured = service::measure_picture(
            bench::thumbnail_gate(), fixture.bytes, service::settings()->max_source_pixels,
            std::chrono::steady_clock::now() + std::chrono::seconds(60), placeholder);
        if (!measured) {
            state.SkipWithError(measured.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(measured);
    }
}

const bool kRegistered = [] {
    const std::vector<std::string> names = bench::thumb_fixture_names();
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (const bool placeholder : {false, true}) {
            benchmark::RegisterBenchmark(
                ("BM_Enrich/" + names[i] + (placeholder ? "/thumbhash" : "/size")).c_str(),
                BM_Enrich, i, placeholder)
                ->MeasureProcessCPUTime()
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    return true;
}();

} // namespace
