#include "service/nats_settings.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/config/config.h"
#include "support/scoped_env.h"
#include "support/settings_keys.h"

namespace {

using testsupport::ScopedEnv;

class NatsSettingsTest : public testing::Test {
protected:
    void SetUp() override { saved_ = platform::config::app(); }
    void TearDown() override { testsupport::use_config(saved_); }
    void set(const std::map<std::string, std::string>& keys) {
        for (const auto& [key, value] : keys) {
            testsupport::set_key(key, value);
        }
    }
    platform::config::Config saved_;
};

TEST_F(NatsSettingsTest, QueueBackendIsDiskUnlessSetToNats) {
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
        testsupport::use_config(saved_);
        if (c.value) {
            set({{"queue_backend", *c.value}});
        }
        auto backend = service::configured_queue_backend(platform::config::app());
        ASSERT_EQ(backend.has_value(), c.expected.has_value());
        if (backend) {
            EXPECT_EQ(*backend, *c.expected);
        } else {
            EXPECT_EQ(backend.error().message, "queue_backend must be disk or nats");
        }
    }
}

TEST_F(NatsSettingsTest, DefaultsAndCredentialsFromTheEnvironment) {
    ScopedEnv token("NATS_TOKEN", "s3cret");
    ScopedEnv user("NATS_USER", "u");
    ScopedEnv password("NATS_PASSWORD", "p");
    auto settings = service::configured_nats_settings(platform::config::app());
    ASSERT_TRUE(settings) << settings.error().message;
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

    set({{"nats_url", " nats://a:4222, tls://b:4443 ,"},
         {"nats_stream", "EVENTS"},
         {"nats_subject", "minio.bucket.events"},
         {"nats_ack_wait", "30"},
         {"nats_replicas", " 3 "},
         {"nats_ping_interval", "1"}});
    settings = service::configured_nats_settings(platform::config::app());
    ASSERT_TRUE(settings) << settings.error().message;
    EXPECT_EQ(settings->servers, (std::vector<std::string>{"nats://a:4222", "tls://b:4443"}));
    EXPECT_EQ(settings->stream, "EVENTS");
    EXPECT_EQ(settings->purge_stream, "EVENTS_PURGE"); // follows the stream unless set
    EXPECT_EQ(settings->subject, "minio.bucket.events");
    EXPECT_EQ(settings->ack_wait, std::chrono::seconds(30));
    EXPECT_EQ(settings->replicas, 3);
    EXPECT_EQ(settings->ping_interval, std::chrono::seconds(1));
}

TEST_F(NatsSettingsTest, BadValuesStopTheStartNamingTheirKey) {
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
        testsupport::use_config(saved_);
        set({{c.key, c.value}});
        auto settings = service::configured_nats_settings(platform::config::app());
        ASSERT_FALSE(settings);
        EXPECT_EQ(settings.error().message.rfind(c.key, 0), 0U) << settings.error().message;
    }
}

} // namespace
