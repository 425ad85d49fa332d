#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/sizes.h"

namespace platform::process {

// Where the child's standard error goes.
enum class ErrorOutput {
    capture, // into Outcome::err, up to Options::error_limit bytes; the rest is read and dropped
    to_our_stdout, // onto our own standard output (descriptor 1)
    discard,       // /dev/null
};

// What the child's environment holds.
enum class Environment {
    minimal, // only the variables of child_environment: no secret of ours reaches a child
    inherit, // all of ours
};

struct Options {
    Environment environment = Environment::minimal;
    // Standard output beyond this many bytes ends the run: we stop reading, kill the child
    // (SIGKILL) and set output_truncated; `out` keeps the first output_limit bytes.
    std::size_t output_limit = 64 * platform::kKiB;
    ErrorOutput error_output = ErrorOutput::capture;
    std::size_t error_limit = 64 * platform::kKiB;
    // When it expires the child gets SIGTERM, and SIGKILL kill_grace later if it is still there.
    std::chrono::milliseconds time_limit{std::chrono::minutes(2)};
    std::chrono::milliseconds kill_grace{std::chrono::seconds(2)};
    // Above 0: the most address space (RLIMIT_AS, bytes) the program may map. It is started
    // through util-linux's prlimit, which sets the limit on itself and then executes the
    // program in its place, so the limit holds from the program's first instruction (a limit
    // set from here after the start would leave the program a moment without it).
    std::uint64_t address_space_limit = 0;
};

struct Outcome {
    int exit_code = -1;            // the exit status when the program exited (signal == 0)
    int signal = 0;                // the signal that ended it, 0 when it exited
    bool timed_out = false;        // the time limit expired and we stopped it
    bool output_truncated = false; // it wrote more than output_limit and we stopped it
    std::string out;
    std::string err; // ErrorOutput::capture only

    bool exited_cleanly() const {
        return signal == 0 && exit_code == 0 && !timed_out && !output_truncated;
    }
};

// The entries ("NAME=value") of `env` that a child needs to find programs, speak the locale and
// reach the network: PATH, LANG, LC_*, TZ and the proxy variables (http_proxy, https_proxy,
// no_proxy, all_proxy, in either case). Credentials such as AWS_SECRET_ACCESS_KEY stay out.
std::vector<std::string> child_environment(const char* const* env);

// Runs argv[0] with the other elements as its arguments, without a shell. The program is found
// by find_executable (never in the working directory unless named with a "/") and started by
// its absolute path with posix_spawn. It gets the environment Options::environment names, our
// working directory, an
// empty signal mask and default dispositions for every signal, and no descriptor of ours but
// 0, 1 and 2; its standard input is /dev/null and its standard output is captured.
//
// Every wait is bounded and the child is always reaped: after it exits, whatever its own
// children still hold open is read for at most kill_grace, then left. Should a killed child not
// go away within a few seconds (stuck in the kernel), a detached thread reaps it later and the
// outcome has neither exit_code nor signal.
//
// Fails only when the program cannot be found or started; how it ended is in the Outcome.
Result<Outcome> run(const std::vector<std::string>& argv, const Options& options = {});

} // namespace platform::process
