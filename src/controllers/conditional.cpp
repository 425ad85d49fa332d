/*
 * Makes the validators of a reply, compares them with those a request carries and writes them into
 * the reply's headers. They come either from a cache file's state or from the reply's bytes; the
 * two sources give different tags for the same content, so a client's tag matches only when both
 * replies used the same source. The thread_local caches need no lock and only save work, as each
 * is checked against its input before use.
 */
#include "controllers/conditional.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/text.h"
#include "platform/http_server/http_date.h"
#include "platform/md5/md5.h"

namespace controllers {

namespace {

std::string quoted(std::string digest) {
    return "\"" + std::move(digest) + "\"";
}

// Whether a comma-separated list of entity tags holds `etag`, compared weakly (a W/ prefix is
// ignored), as If-None-Match compares.
bool lists_tag(std::string_view list, std::string_view etag) {
    // The tags made here are quoted hex digits, so splitting at commas cannot cut one that would
    // match.
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view tag = platform::trim_space(list.substr(0, comma));
        if (tag == "*") {
            return true;
        }
        if (tag.starts_with("W/")) {
            tag.remove_prefix(2);
        }
        if (tag == etag) {
            return true;
        }
        // Without this stop, npos + 1 would wrap to 0, remove nothing and loop forever.
        if (comma == std::string_view::npos) {
            break;
        }
        list.remove_prefix(comma + 1);
    }
    return false;
}

} // namespace

Validators validators_of(const service::CacheFileState& state) {
    // Every hit of a file asks for the same tag: each thread keeps the latest few, by file.
    struct Known {
        std::string path;
        std::int64_t modified_seconds = 0;
        std::int64_t modified_nanoseconds = 0;
        std::uint64_t size = 0;
        std::uint64_t inode = 0;
        std::string etag;
    };
    thread_local std::array<Known, 64> known;
    // Files may share a slot, and the later one replaces the earlier: with nanoseconds 0, inodes 6
    // and 70 both land in slot 6.
    Known& slot = known[(state.inode ^ static_cast<std::uint64_t>(state.modified_nanoseconds)) %
                        known.size()];
    // An empty tag marks an unused slot. Every digested field is compared, so a shared slot cannot
    // hand out another file's tag.
    if (slot.etag.empty() || slot.inode != state.inode || slot.size != state.size ||
        slot.modified_seconds != state.modified_seconds ||
        slot.modified_nanoseconds != state.modified_nanoseconds || slot.path != state.path) {
        // The separators keep neighbouring numbers apart: size 12 with inode 3 would otherwise
        // read like size 1 with inode 23.
        const std::string identity = state.path + "\n" + std::to_string(state.modified_seconds) +
                                     "." + std::to_string(state.modified_nanoseconds) + "\n" +
                                     std::to_string(state.size) + "\n" +
                                     std::to_string(state.inode);
        slot = {state.path,
                state.modified_seconds,
                state.modified_nanoseconds,
                state.size,
                state.inode,
                quoted(platform::md5::md5_hex(identity))};
    }
    // HTTP dates hold whole seconds; with the nanoseconds kept, the file would seem newer than the
    // date its client sends back.
    return {slot.etag, std::chrono::sys_seconds(std::chrono::seconds(state.modified_seconds))};
}

Validators validators_of(std::string_view bytes) {
    return {quoted(platform::md5::md5_hex(bytes)), std::nullopt};
}

bool asks_conditionally(const platform::http::Request& request) {
    return request.headers.has("If-None-Match") || request.headers.has("If-Modified-Since");
}

bool not_modified(const platform::http::Request& request, const Validators& validators) {
    if (request.method != "GET" && request.method != "HEAD") {
        return false;
    }
    // A list without the tag settles it: two rewrites within one second share a date but not a
    // tag.
    if (auto tags = request.headers.get("If-None-Match")) {
        return lists_tag(*tags, validators.etag);
    }
    if (auto since = request.headers.get("If-Modified-Since"); since && validators.modified) {
        const auto when = platform::http::parse_http_date(platform::trim_space(*since));
        // An unreadable date counts as no match, so the full reply goes out.
        return when && *validators.modified <= *when;
    }
    return false;
}

void set_validators(platform::http::Response& reply, const Validators& validators) {
    reply.headers.set("ETag", validators.etag);
    if (validators.modified) {
        // The hits of one file carry the same date, one after the other: formatted once.
        thread_local std::optional<std::chrono::sys_seconds> formatted_at;
        thread_local std::string text;
        if (formatted_at != validators.modified) {
            text = platform::http::format_http_date(*validators.modified);
            formatted_at = validators.modified;
        }
        reply.headers.set("Last-Modified", text);
    }
}

} // namespace controllers
