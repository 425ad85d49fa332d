/*
 * Checks which returned buffers a pool keeps for reuse, and that a reply body is received in the
 * memory of a kept one. A string handed over with give_back is judged by its capacity against
 * bounds on count, size and total, and take hands a kept one out again empty. The reader draws its
 * body buffer from the pool, and PooledBytes gives its buffer back at the end of its life unless
 * the bytes were released first.
 */
#include "platform/http_client/receive_buffers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http_client/reply_reader.h"

namespace {

namespace hc = platform::http_client;

std::string with_capacity(std::size_t capacity) {
    std::string buffer;
    buffer.reserve(capacity);
    buffer.assign(10, 'x');
    return buffer;
}

TEST(ReceiveBuffersTest, AGivenBackBufferKeepsItsCapacityWithinTheBounds) {
    struct Case {
        const char* name;
        std::vector<std::size_t> given; // capacities, in order
        std::size_t kept_count;
    };
    const hc::ReceiveBuffers::Bounds bounds{
        .max_count = 2, .max_each = 1000, .max_total = 1500, .min_each = 100};
    const Case cases[] = {
        {"one within the bounds", {800}, 1},
        {"one larger than max_each is freed", {1001}, 0},
        {"one smaller than min_each is freed", {50}, 0},
        {"no more than max_count", {100, 100, 100}, 2},
        {"no more than max_total together", {800, 800}, 1},
    };
    // Two buffers of 800 would total 1600, over the 1500 allowed, so one stays; three of 100 total
    // only 300 but stop at two by count.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hc::ReceiveBuffers buffers(bounds);
        for (std::size_t capacity : c.given) {
            buffers.give_back(with_capacity(capacity));
        }
        EXPECT_EQ(buffers.idle_count(), c.kept_count);
        std::string taken = buffers.take();
        EXPECT_TRUE(taken.empty());
        if (c.kept_count > 0) {
            EXPECT_GE(taken.capacity(), 100U);
        }
    }
}

TEST(ReceiveBuffersTest, ABodyIsReceivedIntoAKeptBufferWithoutGrowing) {
    hc::ReceiveBuffers buffers;
    buffers.give_back(with_capacity(64 * 1024));
    const char* kept = nullptr;
    {
        // Taking the only idle buffer and giving it back reveals the address of its storage, which
        // the later checks compare.
        std::string probe = buffers.take();
        kept = probe.data();
        buffers.give_back(std::move(probe));
    }
    hc::ReplyReader reader({.max_body = 1 << 20, .buffers = &buffers});
    ASSERT_TRUE(reader.header_line("HTTP/1.1 200 OK\r\n"));
    ASSERT_TRUE(reader.header_line("\r\n"));
    const std::string chunk(16 * 1024, 'a');
    // Four chunks of 16 KiB fill exactly the 64 KiB reserved above.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(reader.body_bytes(chunk.data(), chunk.size()));
    }
    EXPECT_EQ(reader.body.size(), 4 * chunk.size());
    EXPECT_EQ(reader.body.data(), kept); // filled in place: no growth, no copy
    EXPECT_EQ(buffers.idle_count(), 0U);

    // Given back through the holder, it serves the next body.
    { hc::PooledBytes held(&buffers, std::move(reader.body)); }
    EXPECT_EQ(buffers.idle_count(), 1U);
    EXPECT_EQ(buffers.take().data(), kept);
}

TEST(ReceiveBuffersTest, BytesSentOnAreNotGivenBack) {
    hc::ReceiveBuffers buffers;
    hc::PooledBytes held(&buffers, with_capacity(128 * 1024));
    const std::string sent = held.release();
    held.reset();
    EXPECT_EQ(sent, std::string(10, 'x'));
    EXPECT_EQ(buffers.idle_count(), 0U);
}

} // namespace
