// The command-line option parser, with NUL-separated arguments: what it leaves is always the
// tail of what it was given, and an error always comes with its line.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/flags/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args;
    for (auto piece : fuzz::split(fuzz::as_text(data, size), '\0', 32)) {
        args.emplace_back(piece);
    }
    if (size == 0) {
        args.clear();
    }
    const auto result = platform::flags::parse(args);
    FUZZ_CHECK((result.outcome == platform::flags::Outcome::error) == !result.error_line.empty());
    if (result.outcome == platform::flags::Outcome::ok) {
        FUZZ_CHECK(result.args.size() <= args.size());
        FUZZ_CHECK(std::equal(result.args.begin(), result.args.end(),
                              args.end() - static_cast<std::ptrdiff_t>(result.args.size())));
    }
    FUZZ_CHECK(!platform::flags::usage(args.empty() ? "" : args.front()).empty());
    return 0;
}
