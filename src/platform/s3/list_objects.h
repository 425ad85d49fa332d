#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/sizes.h"
#include "platform/s3/client.h"

namespace platform::s3 {

// One object of a listing.
struct ListedObject {
    std::string key; // unescaped
    std::chrono::system_clock::time_point last_modified;
    std::uint64_t size = 0;
};

// One page of ListObjectsV2.
struct ListPage {
    std::vector<ListedObject> objects; // in the server's order: ascending by key bytes
    bool truncated = false;
    std::string next_token; // set when truncated
};

// S3 answers at most 1000 keys a page.
inline constexpr int kMaxListKeys = 1000;
// A page of 1000 keys of up to 1024 bytes each, escaped, with their other fields.
inline constexpr std::size_t kMaxListReply = 8 * kMiB;
// S3 keys are at most 1024 bytes.
inline constexpr std::size_t kMaxKeyBytes = 1024;

// Reads a ListBucketResult document. Refuses a document without that root, a page of more than
// `max_keys` objects, a key that is empty or longer than kMaxKeyBytes, a LastModified that is
// not an ISO 8601 UTC time, and a truncated page without a continuation token.
Result<ListPage> parse_list_page(std::string_view xml, int max_keys = kMaxListKeys);

// "2024-05-01T12:00:00.000Z" (fraction optional) as a time; nothing for anything else.
std::optional<std::chrono::system_clock::time_point> parse_iso8601_utc(std::string_view text);

// Walks a bucket with ListObjectsV2 one page at a time: only the current page is held. Keys come
// in ascending byte order; a server that breaks that order fails the listing, since callers
// merge listings by key. Not thread-safe; `client` must outlive the listing.
class BucketListing {
public:
    BucketListing(const Client& client, std::string bucket, int page_size = kMaxListKeys);

    // The next object, nothing at the end, or the error of a page request.
    Result<std::optional<ListedObject>> next();
    // The object next() would give, without taking it.
    Result<const ListedObject*> peek();

    const std::string& bucket() const { return bucket_; }
    std::uint64_t pages() const { return pages_; }

private:
    Status fill();

    const Client* client_;
    std::string bucket_;
    int page_size_;
    ListPage page_;
    std::size_t index_ = 0;
    bool started_ = false;
    bool done_ = false;
    std::string last_key_;
    std::uint64_t pages_ = 0;
};

} // namespace platform::s3
