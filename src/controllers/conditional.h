#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_server/message.h"
#include "service/cache/cache_store.h"

namespace controllers {

// Validators of one version of a proxy reply: a strong entity tag, and the time of the cache
// file it came from (none for a reply that no cache file holds).
struct Validators {
    std::string etag;
    std::optional<std::chrono::sys_seconds> modified;
};

// A cache file's validators from its directory entry: the tag digests its path (the cache key
// and suffix), time to the nanosecond, size and inode, so a hit needs no read; every rewrite of
// the file gives a new tag.
Validators validators_of(const service::CacheFileState& state);

// The validators of bytes that no cache file holds: the tag digests the bytes.
Validators validators_of(std::string_view bytes);

// Whether a GET or HEAD request says that it holds this version: If-None-Match lists the tag
// (or is "*"), or, without If-None-Match, If-Modified-Since is no earlier than `modified`.
bool not_modified(const platform::http::Request& request, const Validators& validators);

// Whether the request carries a validator at all.
bool asks_conditionally(const platform::http::Request& request);

// Sets ETag and Last-Modified.
void set_validators(platform::http::Response& reply, const Validators& validators);

} // namespace controllers
