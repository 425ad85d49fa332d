/*
 * Runs a program through the process module with a time limit and a cap on each output, and turns
 * the outcome into a status with both texts, or into an error.
 */
#include "platform/service_control/command.h"

#include <fmt/format.h>

#include "platform/core/sizes.h"
#include "platform/process/process.h"

namespace platform::service_control {

namespace {

constexpr std::size_t kOutputLimit = 64 * platform::kKiB;

} // namespace

Result<CommandOutput> run_command(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds time_limit) {
    process::Options options;
    options.output_limit = kOutputLimit;
    options.error_output = process::ErrorOutput::capture;
    options.error_limit = kOutputLimit;
    options.time_limit = time_limit;
    auto outcome = process::run(argv, options);
    if (!outcome) {
        return tl::unexpected(outcome.error());
    }
    if (outcome->timed_out) {
        return fail(fmt::format("{} did not finish within {} ms and was stopped", argv[0],
                                time_limit.count()));
    }
    // Only cut-off standard output is an error here.
    if (outcome->output_truncated) {
        return fail(
            fmt::format("{} wrote more than {} bytes and was stopped", argv[0], kOutputLimit));
    }
    CommandOutput result;
    // A program ended by signal 9 gives 137, as a shell would report it. A non-zero status still
    // counts as a result, so callers must look at it.
    result.status = outcome->signal != 0 ? 128 + outcome->signal : outcome->exit_code;
    result.out = std::move(outcome->out);
    result.err = std::move(outcome->err);
    return result;
}

} // namespace platform::service_control
