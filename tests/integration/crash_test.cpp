// The queue across crashes: the real binary takes a burst of bucket notifications from several
// clients while it is killed with SIGKILL at random moments and started again. Every
// notification answered 200 must reach the S3 server (its job deletes the thumbnail of its key)
// or still be queued at the end, and no queue file's job may run twice within one life of the
// process.
//
// Environment: GLIMMERBOX_CRASH_ROUNDS (kills, 3 by default), GLIMMERBOX_CRASH_NOTIFICATIONS
// (the whole burst, 2000 by default), GLIMMERBOX_CRASH_SEED (random by default; printed).

#include <csignal>
#include <cstdlib>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "support/process.h"
#include "support/s3rver.h"
#include "support/service_instance.h"

namespace {

namespace fs = std::filesystem;
using testsupport::S3Server;
using testsupport::ServiceInstance;

long env_number(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return *end == '\0' && value > 0 ? value : fallback;
}

constexpr int kClients = 4;
constexpr int kWorkThreads = 4;
const std::string kKeyPrefix = "crash/";

// A removal: its job is one DeleteObject of the thumbnail, cheap but seen by the S3 server.
std::string removal(int index, const std::string& endpoint) {
    return fmt::format(
        R"({{"EventName":"s3:ObjectRemoved:Delete","Key":"photos/{0}{1}.jpg","Records":[)"
        R"({{"eventVersion":"2.0","eventSource":"minio:s3","eventName":"s3:ObjectRemoved:Delete",)"
        R"("s3":{{"bucket":{{"name":"photos"}},"object":{{"key":"{0}{1}.jpg"}}}},)"
        R"("responseElements":{{"x-minio-origin-endpoint":"{2}"}}}}]}})",
        kKeyPrefix, index, endpoint);
}

// The notification index in a text that names "crash/<index>.jpg", or -1.
int index_in(const std::string& text) {
    const auto at = text.find(kKeyPrefix);
    if (at == std::string::npos) {
        return -1;
    }
    return std::atoi(text.c_str() + at + kKeyPrefix.size());
}

// The notifications whose files are under `dir`, at any depth.
std::set<int> indexes_in_files(const fs::path& dir) {
    std::set<int> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_directory()) {
            found.insert(index_in(testsupport::read_file(it->path())));
        }
    }
    return found;
}

std::size_t files_under(const fs::path& dir) {
    return indexes_in_files(dir).size();
}

TEST(IntegrationCrash, KilledDuringABurstLosesNothingAndRunsNoFileTwiceInOneLife) {
    const int kills = static_cast<int>(env_number("GLIMMERBOX_CRASH_ROUNDS", 3));
    const int total = static_cast<int>(env_number("GLIMMERBOX_CRASH_NOTIFICATIONS", 2000));
    const auto seed = static_cast<unsigned>(
        env_number("GLIMMERBOX_CRASH_SEED", static_cast<long>(std::random_device{}() >> 1)));
    std::cout << "crash test: " << kills << " kills, " << total
              << " notifications, GLIMMERBOX_CRASH_SEED=" << seed << std::endl;
    std::mt19937 random(seed);

    S3Server s3({"thumbs"});
    ServiceInstance svc(ServiceInstance::Options{
        .config =
            fmt::format("thumbbucket = thumbs\nwork_thread = {}\nlog_level = 6", kWorkThreads),
        .env = {{"AWS_ACCESS_KEY_ID", S3Server::kAccessKey},
                {"AWS_SECRET_ACCESS_KEY", S3Server::kSecretKey},
                {"HOME", "/nonexistent"}},
        .start = false});

    // Each kill comes when this many notifications have been answered in all: random moments
    // spread over the burst.
    std::vector<int> kill_at(static_cast<std::size_t>(kills));
    std::uniform_int_distribution<int> moment(1, std::max(1, total - 1));
    for (auto& at : kill_at) {
        at = moment(random);
    }
    std::sort(kill_at.begin(), kill_at.end());

    std::vector<char> answered(static_cast<std::size_t>(total), 0);
    std::atomic<int> next{0};
    std::atomic<int> answered_count{0};
    std::atomic<bool> up{false};
    std::atomic<bool> quit{false};
    const std::string endpoint = s3.endpoint();
    auto client = [&] {
        for (;;) {
            while (!up.load()) {
                if (quit.load()) {
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            const int i = next++;
            if (i >= total) {
                return;
            }
            // A notification that gets no 200 is not sent again: it may or may not be queued.
            auto reply = testsupport::http({"POST",
                                            svc.url("/minio"),
                                            removal(i, endpoint),
                                            {"Content-Type: application/json"},
                                            20000});
            if (reply.status == 200) {
                answered[static_cast<std::size_t>(i)] = 1;
                ++answered_count;
            }
        }
    };

    // Each life signs with its own session token, which the S3 server logs: it tells the life
    // that sent each request.
    auto start_life = [&](int life) {
        svc.set_env("AWS_SESSION_TOKEN", "life-" + std::to_string(life));
        svc.start();
        up.store(true);
    };

    const auto began = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> clients;
        struct Quit {
            std::atomic<bool>& quit;
            ~Quit() { quit.store(true); }
        } stop_clients{quit};
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back(client);
        }
        for (int life = 0; life < kills; ++life) {
            start_life(life);
            ASSERT_TRUE(testsupport::eventually(
                [&] {
                    return answered_count.load() >= kill_at[static_cast<std::size_t>(life)] ||
                           next.load() >= total;
                },
                std::chrono::minutes(5)));
            up.store(false);
            EXPECT_EQ(svc.process().signal_and_wait(SIGKILL, std::chrono::seconds(10)),
                      128 + SIGKILL);
        }
        // The last life takes the rest of the burst and drains the queue.
        start_life(kills);
        ASSERT_TRUE(testsupport::eventually([&] { return next.load() >= total; },
                                            std::chrono::minutes(10)));
    }
    ASSERT_TRUE(testsupport::eventually([&] { return files_under(svc.queue_dir()) == 0; },
                                        std::chrono::minutes(5)))
        << files_under(svc.queue_dir()) << " files left in the queue";
    EXPECT_EQ(svc.interrupt(), 0);
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    // Deletions seen by the S3 server: per notification, the lives that sent them.
    std::map<int, std::vector<int>> lives_of;
    for (const auto& request : s3.requests()) {
        if (request.method != "DELETE" || request.path.rfind("/thumbs/" + kKeyPrefix, 0) != 0) {
            continue;
        }
        ASSERT_EQ(request.security_token.rfind("life-", 0), 0U) << request.security_token;
        lives_of[index_in(request.path)].push_back(std::atoi(request.security_token.c_str() + 5));
    }
    const std::set<int> queued = indexes_in_files(svc.queue_dir());
    const std::set<int> failed = indexes_in_files(svc.root() / "tmp/queue.failed");

    int answered_total = 0;
    int processed = 0;
    int still_queued = 0;
    int lost = 0;
    for (int i = 0; i < total; ++i) {
        if (answered[static_cast<std::size_t>(i)] == 0) {
            continue;
        }
        ++answered_total;
        if (lives_of.count(i) != 0) {
            ++processed;
        } else if (queued.count(i) != 0 || failed.count(i) != 0) {
            ++still_queued;
        } else {
            ++lost;
            ADD_FAILURE() << "notification " << i << " was answered 200 but never processed";
        }
    }
    // Within one life a queue file's job runs once. A job that ran at a kill may run again in a
    // later life (deleting a thumbnail twice is harmless), but only jobs that were running then:
    // at most kWorkThreads per kill.
    int twice_in_one_life = 0;
    int again_after_kill = 0;
    std::map<int, int> again_by_life;
    for (const auto& [index, lives] : lives_of) {
        const std::set<int> distinct(lives.begin(), lives.end());
        if (distinct.size() != lives.size()) {
            ++twice_in_one_life;
            ADD_FAILURE() << "notification " << index << " processed twice in one life";
        }
        if (distinct.size() > 1) {
            ++again_after_kill;
            for (auto it = distinct.begin(); std::next(it) != distinct.end(); ++it) {
                ++again_by_life[*it];
            }
        }
    }
    for (const auto& [life, count] : again_by_life) {
        EXPECT_LE(count, kWorkThreads) << "jobs of life " << life << " run again after its kill";
    }

    std::cout << fmt::format("crash test: {} kills in {:.1f} s; posted {}, answered 200: {}, "
                             "processed: {}, still queued: {} (failed: {}), lost: {}; "
                             "run again after a kill: {}, twice in one life: {}",
                             kills, seconds, total, answered_total, processed, still_queued,
                             failed.size(), lost, again_after_kill, twice_in_one_life)
              << std::endl;
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(twice_in_one_life, 0);
    EXPECT_GT(answered_total, total / 2);
}

} // namespace
