/*
 * Runs one reconcile pass from the command line: arguments become ReconcileOptions, the settings
 * supply the buckets when none were named, and reconcile_pass does the work. The log level, the
 * picture runtime and the image gate must be ready before the pass starts.
 */
#include "service/thumbs/reconcile_verb.h"

#include <unistd.h>

#include <iostream>
#include <string_view>
#include <vector>

#include "platform/image/runtime.h"
#include "platform/log/logger.h"
#include "service/image_work.h"
#include "service/thumbs/reconcile.h"

namespace service {

namespace {

constexpr const char* kUsage = "usage: glimmerbox reconcile [--dry-run] [--bucket NAME]...";

} // namespace

int reconcile_verb(std::span<const std::string> args, const Settings& settings,
                   const std::string& root_path) {
    ReconcileOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--dry-run" || arg == "-dry-run") {
            options.dry_run = true;
        } else if ((arg == "--bucket" || arg == "-bucket") && i + 1 < args.size()) {
            // Takes the next argument as the name and steps past it; a --bucket with nothing after
            // it fails the bound check and ends in the usage text.
            options.buckets.push_back(args[++i]);
        } else if (arg.starts_with("--bucket=")) {
            // Skips the 9 characters of "--bucket=", so "--bucket=photos" gives "photos".
            options.buckets.emplace_back(arg.substr(9));
        } else {
            std::cerr << kUsage << std::endl;
            return 2;
        }
    }
    if (options.buckets.empty()) {
        options.buckets = settings.reconcile_buckets;
    }
    platform::log::logger().set_level(settings.log_level);
    if (!options.dry_run) {
        if (auto ready =
                platform::image::init({.parallel_jobs = image_threads(settings), .cores = 0});
            !ready) {
            std::cerr << ready.error().message << std::endl;
            return 1;
        }
    }
    // The verb is a process of its own: its picture work is admitted as a service run's is.
    const auto gate = make_image_gate(settings);
    // The options hold a bare pointer, so gate must live until reconcile_pass returns.
    options.gate = gate.get();
    options.root_path = root_path;
    options.print = [](const std::string& line) { std::cout << line << std::endl; };
    if (isatty(STDOUT_FILENO) == 1) {
        options.progress_every = std::chrono::seconds(10);
    }
    auto report = reconcile_pass(settings, options);
    if (!report) {
        std::cerr << report.error().message << std::endl;
        platform::log::logger().flush();
        // A refused pass exits like a wrong call, any other error as a failure.
        return report.error().is(platform::ErrorKind::refused) ? 2 : 1;
    }
    // The summaries come before the stop reason, so a pass that ended early still shows its
    // counts.
    for (const auto& counts : report->buckets) {
        std::cout << summary_line(counts, options.dry_run) << std::endl;
    }
    if (!report->error.empty()) {
        std::cerr << "reconcile stopped: " << report->error << std::endl;
    }
    platform::log::logger().flush();
    return report->failed() ? 1 : 0;
}

} // namespace service
