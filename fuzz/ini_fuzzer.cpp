// The INI reader: any text parses or fails cleanly; include lines resolve against a small
// directory of fixture files (one of them includes itself, to reach the nesting bound).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "platform/config/config.h"

namespace {

std::filesystem::path fixture_dir;

void write_file(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/gb-fuzz-ini-XXXXXX";
    fixture_dir = ::mkdtemp(pattern);
    write_file(fixture_dir / "extra.conf", "[dev]\nhttpport = 9090\nname = ${HOME||nobody}\n");
    write_file(fixture_dir / "loop.conf", "include loop.conf\n");
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(fixture_dir, ec);
    });
    ::setenv("GB_FUZZ_VALUE", "from the environment", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto config = platform::config::Config::parse_text(fuzz::as_text(data, size), fixture_dir);
    if (!config) {
        FUZZ_CHECK(!config.error().message.empty());
        return 0;
    }
    // Lookups in every section the text may have named, and a copy, as the service does them.
    const std::string mode = config->run_mode();
    for (const char* key : {"httpport", "runmode", "name", "log_level", ""}) {
        const std::string value = config->get(key);
        // Keys are case-insensitive.
        FUZZ_CHECK(config->get(std::string(key) == "name" ? "NAME" : key) == value);
    }
    platform::config::Config copy(*config);
    FUZZ_CHECK(copy.run_mode() == mode && copy.get("httpport") == config->get("httpport"));
    return 0;
}
