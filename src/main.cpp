// Entry routine: configuration and logger first, then options and the verb; the console and
// the service run serve until SIGINT or SIGTERM.

#include <csignal>
#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "controllers/index_controller.h"
#include "controllers/sign_verb.h"
#include "fixed_texts.h"
#include "platform/config/config.h"
#include "platform/flags/flags.h"
#include "platform/http_client/http_client.h"
#include "platform/http_server/server.h"
#include "platform/image/runtime.h"
#include "platform/log/file_output.h"
#include "platform/log/logger.h"
#include "platform/metrics/metrics.h"
#include "platform/service_control/glimmerbox_service.h"
#include "platform/service_control/readiness.h"
#include "platform/service_control/service_control.h"
#include "platform/template/views.h"
#include "routers/admin_router.h"
#include "routers/readiness.h"
#include "routers/router.h"
#include "service/context/context.h"
#include "service/context/record_handlers.h"
#include "service/forward/forward.h"
#include "service/image_work.h"
#include "service/intake/nats_queue.h"
#include "service/nats_settings.h"
#include "service/proxy/prerender.h"
#include "service/proxy/proxy_variants.h"
#include "service/proxy/shared_cache.h"
#include "service/service_metrics.h"
#include "service/settings.h"
#include "service/thumbs/reconcile_loop.h"
#include "service/thumbs/reconcile_verb.h"
#include "tool/util.h"

namespace {

namespace config = platform::config;
namespace log = platform::log;

// Requests in flight and running jobs get this long once a stop is asked for.
constexpr std::chrono::seconds kStopGrace{5};
// Flushing the log after the grace period gets this long before the process ends regardless.
constexpr std::chrono::seconds kStopSlack{1};

// The console output and the location tag exist only when a configuration file was loaded.
void set_up_default_logger(const config::Config& config, const service::Settings& settings) {
    auto& logger = log::logger();
    if (config.loaded()) {
        if (settings.log_outputs.empty()) {
            logger.add_output(log::make_console_output());
        }
        logger.set_location_tag(settings.file_line_num);
    }
}

// What a run has started, stopped by run_system in its own order.
struct Running {
    std::unique_ptr<platform::http::Server> server;
    std::thread io;
    // Metrics and health on the admin listener, when it is on.
    std::shared_ptr<routers::Readiness> readiness = std::make_shared<routers::Readiness>();
    std::unique_ptr<platform::http::Server> admin;
    std::thread admin_io;
    // The service layer: the queue and the nightly clean-up.
    std::shared_ptr<service::ServiceContext> service;
    // Background reconcile passes, when reconcile_interval is set.
    std::unique_ptr<service::ReconcileLoop> reconcile;
    // Variants made ahead of requests, when proxy_prerender is on.
    std::shared_ptr<service::Prerender> prerender;
};

// The admin listener: a failure to listen is reported and the service runs without it.
void start_admin(Running& running, const routers::ListenAddress& address) {
    running.admin = std::make_unique<platform::http::Server>(
        routers::admin_server_options(address),
        routers::make_admin_router(
            [readiness = running.readiness] { return readiness->not_ready(); },
            running.service->proxy(), running.service->purge_publisher()));
    if (auto listening = running.admin->listen(); !listening) {
        const std::string line = "admin listener: " + listening.error().message;
        LOG_ERROR("{}", line);
        std::cerr << line << std::endl;
        running.admin.reset();
        return;
    }
    running.admin_io = std::thread([admin = running.admin.get()] { admin->run(); });
}

// The start-up routine: log file and threshold, asynchronous logging, templates, the service
// layer, then the HTTP server. Returns what runs, or why nothing does.
platform::Result<Running> run(const service::Settings& settings) {
    const std::string root = tool::GetRootPath();
    // Before any module makes its metric handles: with the admin listener off, nothing counts.
    const auto& admin_address = settings.admin_address;
    platform::metrics::set_enabled(admin_address.has_value());
    if (admin_address) {
        platform::metrics::add_process_metrics();
        service::add_service_metrics(root);
        service::add_reconcile_metrics();
    }

    std::string log_path = settings.log_path;
    if (log_path.empty()) {
        log_path = tool::GetLogPath();
    }
    log::add_file_output(log::logger(), log::file_settings_text(log_path));
    log::logger().set_level(settings.log_level);
    log::logger().start_async(1000);

    auto views = platform::views::Views::load(tool::join_path(root, "views"));
    if (!views) {
        return tl::unexpected(views.error());
    }
    if (auto ready =
            platform::image::init({.parallel_jobs = service::image_threads(settings), .cores = 0});
        !ready) {
        return tl::unexpected(ready.error());
    }
    // A format the image library cannot encode would silently never be made.
    if (auto variants = service::check_proxy_variant_settings(settings.proxy_variants); !variants) {
        return tl::unexpected(variants.error());
    }

    auto context = std::make_shared<service::ServiceContext>(root, settings);
    auto controller = std::make_shared<controllers::IndexController>(
        std::make_shared<const platform::views::Views>(std::move(*views)));
    controller->set_forwarder([context](const service::Settings& current,
                                        structs::MinioParam& param, const std::string& body) {
        service::Request(current, context->forwarding(), param, body);
    });
    controller->set_queue(context);

    platform::http::ServerOptions options;
    options.address = settings.http_addr;
    options.port = settings.http_port;
    options.static_dir = tool::join_path(root, "static");
    options.enable_gzip = settings.enable_gzip;
    options.run_mode = settings.run_mode;
    options.handler_threads = settings.handler_threads;
    options.handler_max_waiting = settings.handler_queue;
    // A client that opens connection after connection (and reads slowly) takes no more than its
    // share.
    if (settings.max_connections_per_client) {
        options.max_connections_per_client = *settings.max_connections_per_client;
    }
    std::size_t cores = std::thread::hardware_concurrency();
    options.io_threads = cores > 0 ? cores : 1;
    // MinIO waits on the webhook: it has threads of its own, so image work never delays it.
    // Image requests wait mostly on their upstream; their CPU work is bounded apart.
    options.pools = {{routers::kWebhookPool, 32, 1024}, {routers::kImagePool, 32, 128}};
    options.metrics_prefix = "glimmerbox";

    // The public port is bound before anything else starts, so that a port that cannot be had
    // ends the start-up with status 1 instead of a process that runs (and reports ready)
    // without serving. Connections are taken only once the queue is up.
    Running running;
    running.service = context;
    running.readiness->set_queue(context);
    running.server = std::make_unique<platform::http::Server>(
        options, routers::make_router(controller, context->cache()));
    if (auto bound = running.server->bind(); !bound) {
        LOG_CRITICAL(fixed_texts::kListenAndServe, bound.error().message);
        return platform::fail("cannot serve HTTP, not starting: " + bound.error().message);
    }
    if (auto shared = service::make_shared_cache(settings); !shared) {
        return tl::unexpected(shared.error());
    } else {
        context->proxy()->set_shared_cache(std::move(*shared));
    }
    if (auto prerender = service::start_prerender(settings, context->proxy()); !prerender) {
        return tl::unexpected(prerender.error());
    } else {
        running.prerender = std::move(*prerender);
    }
    context->set_record_handlers(service::thumbnail_record_handlers(
        context->root_path(), context->proxy(), running.prerender, context->purge_publisher()));
    if (settings.queue_backend == service::QueueBackend::nats) {
        if (auto started =
                context->nats()->start(settings, context->record_handlers(), context->queue_dirs(),
                                       context->root_path(), context->cache());
            !started) {
            return tl::unexpected(started.error());
        }
    }
    if (auto started = context->Start(); !started) {
        return tl::unexpected(started.error());
    }
    if (auto loop = service::make_reconcile_loop(service::settings(), root, context->image_gate());
        !loop) {
        return tl::unexpected(loop.error());
    } else if (*loop) {
        running.reconcile = std::move(*loop);
        running.reconcile->start();
    }
    if (settings.webhook_token.empty()) {
        LOG_INFO("{}",
                 settings.allowed_origins.empty()
                     ? "webhook_token and allowed_origins are not set: /minio takes notifications "
                       "from loopback addresses only"
                     : "webhook_token is not set: /minio accepts notifications from anyone");
    }

    if (auto listening = running.server->listen(); !listening) {
        LOG_CRITICAL(fixed_texts::kListenAndServe, listening.error().message);
        (void)context->Stop(std::chrono::milliseconds(0));
        return platform::fail("cannot serve HTTP, not starting: " + listening.error().message);
    }
    running.io = std::thread([server = running.server.get()] { server->run(); });
    running.readiness->set_serving(true);
    if (admin_address) {
        start_admin(running, *admin_address);
    }
    return running;
}

// Blocks SIGINT and SIGTERM in every thread; the main thread takes them with sigwait. Only the
// run modes do this, before any thread starts: the verbs keep the default dispositions, so
// Ctrl+C ends a waiting `stop`.
sigset_t block_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

// The console run and the service run: serve until SIGINT/SIGTERM, then stop in order.
int run_system(bool under_service_manager, const service::Settings& settings) {
    const sigset_t stop_signals = block_stop_signals();
    auto running = run(settings);
    if (!running) {
        std::cerr << running.error().message << std::endl;
        log::logger().stop();
        return 1;
    }
    if (under_service_manager) {
        platform::service_control::notify_ready();
    }
    int sig = 0;
    sigwait(&stop_signals, &sig);
    if (under_service_manager) {
        platform::service_control::notify_stopping();
    }
    running->readiness->set_stopping();
    log::console_warning("stop...");
    // Whatever hangs, the process ends shortly after the grace period.
    std::thread([] {
        std::this_thread::sleep_for(kStopGrace + kStopSlack);
        std::fflush(stdout);
        std::_Exit(0);
    }).detach();
    // Work done ahead of requests is given up at once: the next creation makes it again.
    if (running->prerender) {
        running->prerender->stop();
    }
    // The server and the queue share one grace period.
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    std::size_t requests_left = 0;
    if (running->server) {
        requests_left = running->server->stop(kStopGrace);
        running->io.join();
    }
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
        deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}));
    const bool reconcile_ended = !running->reconcile || running->reconcile->stop(remaining);
    const std::size_t jobs_left =
        (reconcile_ended ? 0 : 1) + running->service->Stop(remaining) +
        running->service->nats()->stop(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(deadline - std::chrono::steady_clock::now(),
                     std::chrono::steady_clock::duration{})));
    // Callbacks still waiting or under way get what is left of the grace.
    running->service->StopCallbacks(std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
        deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{})));
    if (requests_left > 0 || jobs_left > 0) {
        LOG_ERROR("stop: abandoned {} running requests and {} running jobs after {} s",
                  requests_left, jobs_left, kStopGrace.count());
        log::logger().stop();
        std::fflush(stdout);
        // Their threads still run: no destructor may run under them.
        std::_Exit(0);
    }
    // The admin listener goes last: it answers "stopping" through the grace period.
    if (running->admin) {
        running->admin->stop(std::chrono::milliseconds(0));
        running->admin_io.join();
    }
    log::logger().stop();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Request bodies, parser buffers and pictures of hundreds of kilobytes and more come from
    // mmap and go back to the system when freed. Left to itself, glibc raises this threshold
    // after the first large free, and every handler thread's arena then keeps megabytes of freed
    // memory resident.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // libcurl's global set-up is not thread-safe: before any thread exists.
    platform::http_client::global_init();
    // Worker progress lines must reach a redirected stdout as they happen.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const auto loaded = config::load_app_config(argv[0]);
    if (!loaded) {
        std::cerr << loaded.error().message << std::endl;
        return 1;
    }
    // Every key is read once, here, and published for the edges that take the snapshot. A bad
    // value refuses a run (below); the verbs run anyway.
    const auto read = service::read_settings(*loaded);
    service::publish_settings(read.settings);
    const std::vector<std::string>& bad_keys = read.errors;
    const std::shared_ptr<const service::Settings>& settings = read.settings;
    set_up_default_logger(*loaded, *settings);

    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = platform::flags::parse(args);
    if (parsed.outcome == platform::flags::Outcome::help) {
        std::cerr << platform::flags::usage(argv[0]);
        return 0;
    }
    if (parsed.outcome == platform::flags::Outcome::error) {
        std::cerr << parsed.error_line << "\n" << platform::flags::usage(argv[0]);
        return 2;
    }

    namespace sc = platform::service_control;
    const auto description = sc::glimmerbox_service();
    // The verb is always the first argument; an option there runs no verb.
    // One line per bad key, before anything starts.
    const auto refuse_bad_keys = [&bad_keys] {
        for (const auto& line : bad_keys) {
            std::cerr << line << std::endl;
        }
        return bad_keys.empty() ? 0 : 1;
    };
    if (args.empty()) {
        if (int refused = refuse_bad_keys()) {
            return refused;
        }
        return run_system(false, *settings);
    }
    const std::string& verb = args.front();
    if (verb == "service") {
        if (int refused = refuse_bad_keys()) {
            return refused;
        }
        return run_system(true, *settings);
    }
    // Registration verbs report nothing; their outcome is the service manager's to show. The one
    // exception is a missing service account: only the operator can create it, and the message
    // says how.
    if (verb == "sign") {
        return controllers::sign_verb(std::span<const std::string>(args).subspan(1), *settings);
    }
    if (verb == "reconcile") {
        if (int refused = refuse_bad_keys()) {
            return refused;
        }
        return service::reconcile_verb(std::span<const std::string>(args).subspan(1), *settings,
                                       tool::GetRootPath());
    }
    if (verb == "install") {
        if (auto installed = sc::install(sc::installed_glimmerbox_service(
                settings->service_user, tool::GetRootPath(), settings->log_path));
            !installed && installed.error().code == sc::kNoServiceAccount) {
            std::cerr << installed.error().message << std::endl;
        }
    } else if (verb == "uninstall") {
        (void)sc::uninstall(description);
    } else if (verb == "start") {
        (void)sc::start(description);
    } else if (verb == "stop") {
        (void)sc::stop(description);
    }
    return 0;
}
