/*
 * Checks how configuration text becomes queue settings for NATS. The tests build a few lines of
 * text, pass them through the helper read() and compare the returned errors and settings. One test
 * covers the choice of queue, one the defaults, the overrides and the credentials taken from
 * environment variables, and one the bad values, each of which must give a single error that
 * begins with its key.
 */
#include "service/nats_settings.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/config/config.h"
#include "service/settings.h"
#include "support/scoped_env.h"

namespace {

using testsupport::ScopedEnv;

// A parse failure is recorded by EXPECT_TRUE, which does not stop the caller, so an empty Config
// takes the place of the missing one and an error result is not dereferenced.
service::SettingsRead read(const std::string& text) {
    auto config = platform::config::Config::parse_text(text, ".");
    EXPECT_TRUE(config) << (config ? "" : config.error().message);
    return service::read_settings(config ? *config : platform::config::Config());
}

TEST(NatsSettingsTest, QueueBackendIsDiskUnlessSetToNats) {
    struct Case {
        std::optional<std::string> value;
        std::optional<service::QueueBackend> expected; // nothing: an error
    } const cases[] = {
        {std::nullopt, service::QueueBackend::disk}, {"", service::QueueBackend::disk},
        {"disk", service::QueueBackend::disk},       {" NATS ", service::QueueBackend::nats},
        {"nats", service::QueueBackend::nats},       {"kafka", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        // An unset value gives empty text, so the key is absent, while an empty value gives a key
        // with nothing between its quotes; both must end as disk. The quotes also keep the blanks
        // around " NATS ", which must still be read as nats.
        const auto got = read(c.value ? "queue_backend = \"" + *c.value + "\"\n" : "");
        if (c.expected) {
            EXPECT_EQ(got.errors, std::vector<std::string>{});
            EXPECT_EQ(got.settings->queue_backend, *c.expected);
        } else {
            EXPECT_EQ(got.errors, std::vector<std::string>{"queue_backend must be disk or nats"});
        }
    }
}

TEST(NatsSettingsTest, DefaultsAndCredentialsFromTheEnvironment) {
    // The three objects have names so that they last through both reads of this test.
    ScopedEnv token("NATS_TOKEN", "s3cret");
    ScopedEnv user("NATS_USER", "u");
    ScopedEnv password("NATS_PASSWORD", "p");
    auto got = read("queue_backend = nats\n");
    ASSERT_EQ(got.errors, std::vector<std::string>{});
    // Points into got, so it has to be taken again once got is assigned a second result.
    const service::NatsSettings* settings = &got.settings->nats;
    EXPECT_EQ(settings->servers, std::vector<std::string>{"nats://127.0.0.1:4222"});
    EXPECT_EQ(settings->stream, "GLIMMERBOX");
    EXPECT_EQ(settings->subject, "minio.events");
    EXPECT_EQ(settings->durable, "glimmerbox");
    EXPECT_EQ(settings->purge_stream, "GLIMMERBOX_PURGE");
    EXPECT_EQ(settings->token, "s3cret");
    EXPECT_EQ(settings->user, "u");
    EXPECT_EQ(settings->password, "p");
    EXPECT_EQ(settings->ack_wait, std::chrono::minutes(2));
    EXPECT_EQ(settings->retry_delay, std::chrono::seconds(10));
    EXPECT_EQ(settings->replicas, 1);
    EXPECT_EQ(settings->ping_interval, std::chrono::seconds(3));

    // The server list has blanks around its entries and a trailing comma; it must give two trimmed
    // servers and no empty third one.
    got = read("queue_backend = nats\n"
               "nats_url = \" nats://a:4222, tls://b:4443 ,\"\n"
               "nats_stream = EVENTS\n"
               "nats_subject = minio.bucket.events\n"
               "nats_ack_wait = 30\n"
               "nats_replicas = \" 3 \"\n"
               "nats_ping_interval = 1\n");
    ASSERT_EQ(got.errors, std::vector<std::string>{});
    settings = &got.settings->nats;
    EXPECT_EQ(settings->servers, (std::vector<std::string>{"nats://a:4222", "tls://b:4443"}));
    EXPECT_EQ(settings->stream, "EVENTS");
    EXPECT_EQ(settings->purge_stream, "EVENTS_PURGE"); // follows the stream unless set
    EXPECT_EQ(settings->subject, "minio.bucket.events");
    EXPECT_EQ(settings->ack_wait, std::chrono::seconds(30));
    EXPECT_EQ(settings->replicas, 3);
    EXPECT_EQ(settings->ping_interval, std::chrono::seconds(1));
}

TEST(NatsSettingsTest, BadValuesStopTheStartNamingTheirKey) {
    struct Case {
        const char* key;
        const char* value;
    } const cases[] = {
        {"nats_url", ""},
        {"nats_url", "http://127.0.0.1:4222"},
        {"nats_stream", "a.b"},
        {"nats_stream", ""},
        {"nats_durable", "x*"},
        {"nats_subject", "minio..events"},
        {"nats_subject", "a b"},
        {"nats_ack_wait", "0"},
        {"nats_retry_delay", "soon"},
        {"nats_replicas", "0"},
        {"nats_replicas", "6"},
        {"nats_replicas", "three"},
        {"nats_ping_interval", "0"},
        {"nats_ping_interval", "601"},
        {"nats_purge_stream", "a.b"},
        {"nats_purge_stream", "GLIMMERBOX"}, // the events' own stream
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        const std::string line = std::string(c.key) + " = \"" + c.value + "\"\n";
        const auto got = read("queue_backend = nats\n" + line);
        // ASSERT, because the next check indexes errors[0]. A count of one also shows that a bad
        // value sets off no further errors.
        ASSERT_EQ(got.errors.size(), 1U);
        // rfind from position 0 can match only at the start, so the message has to begin with the
        // key.
        EXPECT_EQ(got.errors[0].rfind(c.key, 0), 0U) << got.errors[0];
        // With the disk as queue, the stream's keys are not read.
        EXPECT_EQ(read(line).errors, std::vector<std::string>{});
    }
}

} // namespace
