// The benchmark runner: Google Benchmark's flags, plus one command for the thumbnail script:
//   glimmerbox_bench --write-thumb-fixtures=DIR
// writes the thumbnail benchmark's pictures, and our thumbnails of them, into DIR and exits;
//   glimmerbox_bench --write-bomb-fixtures=DIR
// writes bench/bombs.sh's small files that ask for huge decodes.
#include <benchmark/benchmark.h>

#include <string_view>

#include "bomb_fixtures.h"
#include "thumb_fixtures.h"

int main(int argc, char** argv) {
    constexpr std::string_view kWriteFixtures = "--write-thumb-fixtures=";
    constexpr std::string_view kWriteBombs = "--write-bomb-fixtures=";
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with(kWriteFixtures)) {
            arg.remove_prefix(kWriteFixtures.size());
            return bench::write_thumb_fixtures(arg) ? 0 : 1;
        }
        if (arg.starts_with(kWriteBombs)) {
            arg.remove_prefix(kWriteBombs.size());
            return bench::write_bomb_fixtures(arg) ? 0 : 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
