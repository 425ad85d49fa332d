#include "service/thumbs/reconcile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/http_peer.h"
#include "support/scoped_env.h"
#include "support/settings_keys.h"

namespace {

using testing::ElementsAre;
using testsupport::HttpPeer;
using testsupport::PeerReply;
using testsupport::PeerRequest;

// key -> LastModified second of the minute
using Bucket = std::vector<std::pair<std::string, int>>;

// A listing-only S3 server: each bucket in one page, keys in the order given (byte order, as S3
// lists them, which the test server of the integration tests does not keep for keys that extend
// one another).
PeerReply list(const std::map<std::string, Bucket>& buckets, const PeerRequest& request) {
    const std::string name = request.target.substr(1, request.target.find('?') - 1);
    std::string body = "<ListBucketResult><IsTruncated>false</IsTruncated>";
    for (const auto& [key, second] : buckets.at(name)) {
        body += fmt::format("<Contents><Key>{}</Key><LastModified>2026-12-15T12:00:{:02}.000Z"
                            "</LastModified><Size>1</Size></Contents>",
                            key, second);
    }
    PeerReply reply;
    reply.body = body + "</ListBucketResult>";
    return reply;
}

std::vector<std::string> dry_run(const std::map<std::string, Bucket>& buckets,
                                 std::vector<std::string> sources,
                                 std::vector<service::BucketCounts>* counts = nullptr) {
    testsupport::ScopedEnv id("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
    testsupport::ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "secret");
    HttpPeer peer([&buckets](const PeerRequest& r) { return list(buckets, r); });
    service::Settings settings = testsupport::settings_from("");
    settings.thumbbucket = "thumbs";
    settings.reconcile_endpoint = peer.url("");
    settings.work_thread = 2;
    service::ReconcileOptions options;
    options.buckets = std::move(sources);
    options.dry_run = true;
    std::vector<std::string> lines;
    options.print = [&lines](const std::string& line) { lines.push_back(line); };
    auto report = service::reconcile_pass(settings, options);
    EXPECT_TRUE(report) << report.error().message;
    if (report && counts != nullptr) {
        *counts = report->buckets;
    }
    return lines;
}

// A video's thumbnail key (key + ".png") sorts after keys that extend the video's own; the merge
// holds the video back until the listing has passed its thumbnail key.
TEST(ReconcileTest, VideosMeetTheirThumbnailsAcrossKeysThatSortBetween) {
    const std::map<std::string, Bucket> buckets{
        {"photos",
         {{"v.mp4", 10}, {"v.mp4-a.jpg", 10}, {"v.mp4.png", 10}, {"w.MP4", 30}, {"x.gif", 10}}},
        {"thumbs",
         {{"v.mp4-a.jpg", 20}, {"v.mp4.png", 20}, {"w.MP4.png", 20}, {"x.gif", 20}, {"y.jpg", 5}}},
    };
    std::vector<service::BucketCounts> counts;
    EXPECT_THAT(dry_run(buckets, {"photos"}, &counts),
                ElementsAre("would make the thumbnail of photos/w.MP4 (stale)",
                            "would remove thumbs/y.jpg (no source)"));
    ASSERT_EQ(counts.size(), 2U);
    EXPECT_EQ(counts[0].seen, 5U);
    EXPECT_EQ(counts[0].skipped, 1U) << "x.gif gets no thumbnail";
    EXPECT_EQ(counts[1].seen, 5U);
    EXPECT_EQ(counts[1].skipped, 1U) << "x.gif is no thumbnail to remove";
}

// Buckets that share the thumbnail bucket share its keys: the newest source decides whether
// the thumbnail is current, and a thumbnail of either source is no orphan.
TEST(ReconcileTest, SourceBucketsShareTheThumbnailKeySpace) {
    const std::map<std::string, Bucket> buckets{
        {"photos", {{"a.jpg", 10}, {"b.jpg", 10}}},
        {"archive", {{"a.jpg", 40}, {"c.png", 10}}},
        {"thumbs", {{"a.jpg", 20}, {"b.jpg", 20}, {"c.png", 20}}},
    };
    EXPECT_THAT(dry_run(buckets, {"photos", "archive"}),
                ElementsAre("would make the thumbnail of archive/a.jpg (stale)"));
    EXPECT_THAT(dry_run(buckets, {"photos"}), ElementsAre("would remove thumbs/c.png (no source)"));
}

} // namespace
