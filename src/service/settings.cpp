/*
 * Turns the texts of the configuration into one typed Settings snapshot and shares it between
 * threads. read_settings() goes through the table kKeys from top to bottom; the reader of each row
 * parses its text and writes the result into the Settings, and an error is collected rather than
 * ending the pass, so one start can report several problems. The order of the rows matters,
 * because some readers look at fields that earlier rows filled. publish_settings() replaces the
 * snapshot and then raises a counter; settings() compares that counter with the number its thread
 * saw last and fetches the snapshot again only after a change.
 */
#include "service/settings.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <utility>

#include "platform/core/sizes.h"
#include "platform/core/text.h"
#include "platform/s3/endpoint.h"
#include "service/allowed_origins.h"
#include "service/proxy_settings.h"
#include "structs/event_key.h"

namespace service {

namespace {

using platform::Result;
using platform::Status;

// The parsers read one key's text; their errors say what the value should be.

Result<std::string> any_text(std::string_view text) {
    // Keeps the text as it stands, blanks included, and cannot fail, so a row that pairs it with
    // lenient() never falls back on its default for a value that is present.
    return std::string(text);
}

// Refuses only a text of length zero; one made of blanks passes. Paired with lenient(), an empty
// RunMode reads "prod".
Result<std::string> not_empty(std::string_view text) {
    if (text.empty()) {
        return platform::fail("empty");
    }
    return std::string(text);
}

// A decimal integer in [Least, Most].
template <std::int64_t Least, std::int64_t Most> Result<std::int64_t> count(std::string_view text) {
    const auto value = platform::parse_decimal(text);
    // The missing value is tested first, so the comparisons never read an empty optional. Both
    // bounds belong to the range.
    if (!value || *value < Least || *value > Most) {
        return platform::fail("not a whole number from " + std::to_string(Least) + " to " +
                              std::to_string(Most));
    }
    return *value;
}

// Whole seconds in [1, Most].
template <std::int64_t Most> Result<std::chrono::seconds> seconds(std::string_view text) {
    // Uses count() for the range and replaces its message with one that speaks of seconds. The
    // lower bound of 1 means that no timeout read through here can be zero.
    auto value = count<1, Most>(text);
    if (!value) {
        return platform::fail("not a number of seconds from 1 to " + std::to_string(Most));
    }
    return std::chrono::seconds(*value);
}

// Mebibytes in [1, 1 TiB], as bytes.
Result<std::uint64_t> mebibytes(std::string_view text) {
    auto value = count<1, 1'048'576>(text);
    if (!value) {
        return tl::unexpected(value.error());
    }
    // The range ends at 2^20 MiB, which is 2^40 bytes, so the shift cannot overflow 64 bits. "256"
    // becomes 268435456.
    return static_cast<std::uint64_t>(*value) << 20U;
}

// true/false/on/off/yes/no/1/0, any case.
Result<bool> switch_value(std::string_view text) {
    // A text that parse_bool does not know comes back as the default it was given, so asking with
    // both defaults tells a real answer from an echo: "on" gives true twice, while "maybe" gives
    // false and then true and is refused.
    const bool value = platform::config::parse_bool(text, false);
    if (value != platform::config::parse_bool(text, true)) {
        return platform::fail("not on or off");
    }
    return value;
}

// Readers: what a row does with its parser's outcome.

template <class Member, class Value> void store(Member& member, Value&& value) {
    // Numbers go through a cast that checks nothing, so the range of the row's parser must already
    // fit the member: a row that fills an int must not allow more than an int holds. Other types,
    // such as strings and durations, are assigned, and moved where possible.
    if constexpr (std::is_arithmetic_v<Member> && std::is_arithmetic_v<std::decay_t<Value>>) {
        member = static_cast<Member>(value);
    } else {
        member = std::forward<Value>(value);
    }
}

// Puts the key and the text read in front of the parser's message. A proxy_avif_effort of 12 gives
// "proxy_avif_effort = 12: not a whole number from 0 to 9".
std::string named(const KeyRow& row, std::string_view text, const platform::Error& error) {
    return std::string(row.name) + " = " + std::string(text) + ": " + error.message;
}

// A value the system reads leniently: one the parser refuses reads the default.
template <auto Member, auto Parse>
Status lenient(Settings& s, std::string_view text, const KeyRow& row) {
    // A refused text is replaced by the row's default without an error or a log line:
    // HandlerThreads = 0 fails count<1, ...> and reads 32.
    auto value = Parse(text);
    if (!value) {
        value = Parse(row.fallback);
    }
    // Reached only when the default itself does not parse, which means that the row in kKeys is
    // wrong, not the operator's file.
    if (!value) {
        return platform::fail(named(row, row.fallback, value.error()) + " (its default)");
    }
    store(s.*Member, std::move(*value));
    return {};
}

// A value that can never work refuses the start; blank (empty after trimming) reads the default.
template <class Member, class Parse>
Status strict_into(Member& member, Parse parse, std::string_view text, const KeyRow& row) {
    // Parses the trimmed text and reports a bad one instead of replacing it. With a limit of 60
    // and a default of "2", a text of blanks reads 2, while "90" is an error. It takes the member
    // by reference, so that strict() and encoder() can share it for fields at different depths.
    std::string_view trimmed = platform::trim_space(text);
    if (trimmed.empty()) {
        trimmed = row.fallback;
    }
    auto value = parse(trimmed);
    if (!value) {
        return platform::fail(named(row, trimmed, value.error()));
    }
    store(member, std::move(*value));
    return {};
}

// For fields directly in Settings. Member and Parse are template arguments, so each row gets a
// plain function whose address fits the table.
template <auto Member, auto Parse>
Status strict(Settings& s, std::string_view text, const KeyRow& row) {
    return strict_into(s.*Member, Parse, text, row);
}

// The same for fields one level down, in proxy_encoder, with the allowed range written in the row.
template <auto Field, std::int64_t Least, std::int64_t Most>
Status encoder(Settings& s, std::string_view text, const KeyRow& row) {
    return strict_into(s.proxy_encoder.*Field, count<Least, Most>, text, row);
}

// The keys read each in a way of their own.

Status max_connections_per_client(Settings& s, std::string_view text, const KeyRow& row) {
    // Negative values keep no cap of their own; 0 lifts the cap too.
    auto value = platform::parse_decimal(text);
    if (!value) {
        value = platform::parse_decimal(row.fallback);
    }
    // The sign is tested before the cast, since -1 as a std::size_t would be a huge cap. "-1"
    // leaves the optional empty, "0" stores a 0, and a text that is no number has already been
    // replaced by the default.
    s.max_connections_per_client =
        value && *value >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(*value))
                             : std::nullopt;
    return {};
}

// Absent: the default address; present and empty: no admin listener.
Status admin_addr(Settings& s, std::string_view text, const KeyRow& /*row*/) {
    text = platform::trim_space(text);
    // An absent key never arrives here as blank: read_settings() passes the row's default for it.
    // Blank text therefore means that the key was written and left empty, which turns the listener
    // off.
    if (text.empty()) {
        s.admin_address.reset();
        return {};
    }
    auto address = platform::http::parse_listen_address(text);
    if (!address) {
        return platform::fail("admin_addr: " + address.error().message);
    }
    s.admin_address = std::move(*address);
    return {};
}

// A host name or address to listen on: the resolver takes names, so only text that can name no
// host is refused.
Status http_addr(Settings& s, std::string_view text, const KeyRow& /*row*/) {
    s.http_addr = std::string(platform::trim_space(text));
    // An empty name passes, since all_of holds for no characters; it stands for all interfaces.
    // Colons are allowed, so an IPv6 address gets through, while blanks, control characters and
    // bytes beyond ASCII are refused.
    const bool nameable = std::all_of(s.http_addr.begin(), s.http_addr.end(), [](unsigned char c) {
        return c > ' ' && c < 0x7f && c != '/' && c != '?' && c != '#' && c != '@';
    });
    if (!nameable) {
        return platform::fail("HTTPAddr = " + s.http_addr +
                              ": not a host name or address to listen on (empty: all interfaces)");
    }
    return {};
}

Status http_port(Settings& s, std::string_view text, const KeyRow& row) {
    // Blank reads the default, but anything else that is not a port stops the start rather than
    // falling back, unlike the lenient rows. The range also guarantees that the cast to unsigned
    // short below loses nothing.
    auto port = count<1, 65535>(platform::trim_space(text).empty() ? row.fallback
                                                                   : platform::trim_space(text));
    if (!port) {
        return platform::fail("HTTPPort = " + std::string(text) + ": not a port from 1 to 65535");
    }
    s.http_port = static_cast<unsigned short>(*port);
    return {};
}

// The nats_ readers look at the field set here, so this row must stay above theirs in kKeys. Case
// and surrounding blanks do not matter, and blank means disk.
Status queue_backend(Settings& s, std::string_view text, const KeyRow& /*row*/) {
    const std::string value = platform::ascii_lower(platform::trim_space(text));
    if (value.empty() || value == "disk") {
        s.queue_backend = QueueBackend::disk;
    } else if (value == "nats") {
        s.queue_backend = QueueBackend::nats;
    } else {
        return platform::fail("queue_backend must be disk or nats");
    }
    return {};
}

// The NATS keys count only with the stream as queue; their errors name the key. Names and
// subjects must be written out when set; blank numbers read the default.
template <auto Member, auto Parse, bool BlankReadsDefault = false>
Status nats_key(Settings& s, std::string_view text, const KeyRow& row) {
    // With the disk queue the text is not even parsed, so a wrong nats_ value left in the file
    // does not stop such a start.
    if (s.queue_backend != QueueBackend::nats) {
        return {};
    }
    const bool blank = platform::trim_space(text).empty();
    // The flag is set for the numeric rows, where blank reads the default. For the other rows
    // blank text goes to the parser as it stands, and the parser decides whether to refuse it.
    auto value = Parse(BlankReadsDefault && blank ? row.fallback : text);
    if (!value) {
        return platform::fail(std::string(row.name) + " " + value.error().message);
    }
    s.nats.*Member = std::move(*value);
    return {};
}

// The messages of this and the next parsers have no subject, because nats_key() puts the key's
// name in front: "nats_ack_wait must be a number of seconds from 1 to 3600".
template <std::int64_t Most> Result<std::chrono::milliseconds> nats_seconds(std::string_view text) {
    auto value = count<1, Most>(platform::trim_space(text));
    if (!value) {
        return platform::fail("must be a number of seconds from 1 to " + std::to_string(Most));
    }
    // "120" becomes 120000 ms. The rows allow 3600 seconds at most, so the product stays far from
    // overflow.
    return std::chrono::milliseconds(*value * 1000);
}

Result<int> nats_replicas(std::string_view text) {
    // A cluster keeps at most 5 copies of a stream.
    auto value = count<1, 5>(platform::trim_space(text));
    if (!value) {
        return platform::fail("must be a number from 1 to 5");
    }
    return static_cast<int>(*value);
}

Result<std::string> nats_name(std::string_view text) {
    if (!valid_nats_name(text)) {
        return platform::fail("must be a name without dots, wildcards or blanks");
    }
    return std::string(text);
}

Result<std::string> nats_subject(std::string_view text) {
    if (!valid_nats_subject(text)) {
        return platform::fail("must be a subject without blanks or empty parts");
    }
    return std::string(text);
}

// Empty: the events' stream name with "_PURGE" behind it.
Status nats_purge_stream(Settings& s, std::string_view text, const KeyRow& /*row*/) {
    if (s.queue_backend != QueueBackend::nats) {
        return {};
    }
    // Builds on s.nats.stream, so nats_stream has to be read before this row: a stream named
    // EVENTS gives EVENTS_PURGE.
    s.nats.purge_stream =
        platform::trim_space(text).empty() ? s.nats.stream + "_PURGE" : std::string(text);
    // A derived name is checked like a written one. The comparison keeps the purge messages from
    // sharing a stream with the events.
    if (!valid_nats_name(s.nats.purge_stream) || s.nats.purge_stream == s.nats.stream) {
        return platform::fail("nats_purge_stream must be a name without dots, wildcards or "
                              "blanks, other than nats_stream");
    }
    return {};
}

Status nats_url(Settings& s, std::string_view text, const KeyRow& /*row*/) {
    if (s.queue_backend != QueueBackend::nats) {
        return {};
    }
    auto servers = parse_nats_servers(text);
    if (!servers) {
        // The error goes on as the parser words it; no key name is added here.
        return tl::unexpected(servers.error());
    }
    s.nats.servers = std::move(*servers);
    return {};
}

// The credentials come from the environment, never from the file, which may be shared.
void nats_credentials(NatsSettings& nats) {
    // getenv returns null for an unset variable, and a std::string must not be built from null. An
    // unset variable and an empty one therefore look the same to the reader of these fields.
    const auto env = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value != nullptr ? value : "");
    };
    nats.token = env("NATS_TOKEN");
    nats.user = env("NATS_USER");
    nats.password = env("NATS_PASSWORD");
}

// Each origin is "scheme://host[:port]"; kept as the endpoint spells its origin.
Status allowed_origins(Settings& s, std::string_view text, const KeyRow& /*row*/) {
    // Splits at commas and trims each entry; empty entries, as from a trailing comma, are skipped.
    // The first entry that is no endpoint ends the reading with an error that names it.
    s.allowed_origins.clear();
    for (std::string_view rest = text; !rest.empty();) {
        const auto comma = rest.find(',');
        const std::string_view entry = platform::trim_blanks(rest.substr(0, comma));
        // The last entry has no comma behind it, and npos + 1 wraps to 0: without this case
        // nothing would be removed and the loop would never end.
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
        if (entry.empty()) {
            continue;
        }
        auto endpoint = platform::s3::parse_endpoint(entry);
        if (!endpoint) {
            return platform::fail("allowed_origins: " + std::string(entry) + ": " +
                                  endpoint.error().message);
        }
        s.allowed_origins.push_back(endpoint->origin());
    }
    return {};
}

// Empty: nothing is forwarded; anything else must be a URL the callback can be posted to.
Status callback_url(Settings& s, std::string_view text, const KeyRow& /*row*/) {
    s.callback_url = std::string(platform::trim_space(text));
    if (s.callback_url.empty()) {
        return {};
    }
    auto url = platform::http_client::parse_url(s.callback_url);
    // A text can be a well-formed URL and still have another scheme, so the scheme is tested as
    // well.
    if (!url || (url->scheme != "http" && url->scheme != "https")) {
        return platform::fail("callback_url = " + s.callback_url +
                              ": not an http:// or https:// URL to post notifications to");
    }
    return {};
}

// The request text is appended to the domain: a domain that ends inside its host or port (no
// "/", "?" or "#" after "scheme://host") makes every appended text another host, and every
// proxy request is refused. Read after proxy_prefix: it is checked only with the proxy on.
Status proxy_domain(Settings& s, std::string_view text, const KeyRow& /*row*/) {
    s.proxy_domain = std::string(text);
    // The parsed form is present only when the domain parses; a domain that does not parse is no
    // error in itself.
    s.proxy_domain_url.reset();
    if (auto parsed = platform::http_client::parse_url(s.proxy_domain); parsed) {
        s.proxy_domain_url = std::move(*parsed);
    }
    const auto scheme = s.proxy_domain.find("://");
    // The search starts behind "://", whose own slashes would otherwise satisfy it. A text without
    // "://" is let through here, and so is any domain while proxy_prefix is empty.
    if (s.proxy_prefix.empty() || scheme == std::string::npos ||
        s.proxy_domain.find_first_of("/?#", scheme + 3) != std::string::npos) {
        return {};
    }
    return platform::fail(
        "proxy_domain = " + s.proxy_domain +
        R"(: must end with "/" (the request path is appended to it, so every proxy request )"
        "would name another host)");
}

// Empty and not a number read the default; 0 or less, or beyond what 64 bits of bytes count,
// is no bound at all.
Status proxy_cache_max_size(Settings& s, std::string_view text, const KeyRow& row) {
    auto mib = platform::parse_decimal(text);
    if (!mib) {
        mib = platform::parse_decimal(row.fallback);
    }
    // The largest number of MiB whose byte count still fits 64 bits. Without this limit the
    // multiplication below could wrap, and a very large setting would turn into a small bound.
    constexpr auto kMaxMiB =
        static_cast<std::int64_t>(std::numeric_limits<std::uint64_t>::max() / platform::kMiB);
    s.proxy_cache_max_bytes = !mib || *mib <= 0 || *mib >= kMaxMiB
                                  ? 0
                                  : static_cast<std::uint64_t>(*mib) * platform::kMiB;
    return {};
}

// Read after proxy_transforms, which it needs.
Status proxy_animation(Settings& s, std::string_view text, const KeyRow& row) {
    // Reuses the lenient reading and adds the dependency on top. A text that is neither on nor off
    // reads "off" and so cannot trigger the error below.
    if (auto read = lenient<&Settings::proxy_animation, switch_value>(s, text, row); !read) {
        return read;
    }
    if (s.proxy_animation && !s.proxy_transforms) {
        return platform::fail("proxy_animation = on needs proxy_transforms = on");
    }
    return {};
}

Status proxy_widths(Settings& s, std::string_view text, const KeyRow& /*row*/) {
    auto widths = parse_proxy_widths(text);
    if (!widths) {
        return tl::unexpected(widths.error());
    }
    s.proxy_variants.widths = std::move(*widths);
    return {};
}

Status proxy_formats(Settings& s, std::string_view text, const KeyRow& /*row*/) {
    auto formats = parse_proxy_formats(text);
    if (!formats) {
        return tl::unexpected(formats.error());
    }
    s.proxy_variants.webp = formats->webp;
    s.proxy_variants.avif = formats->avif;
    return {};
}

// Read after proxy_widths and thumbbucket, which it needs.
Status proxy_purge(Settings& s, std::string_view text, const KeyRow& /*row*/) {
    s.proxy_purge = false;
    // The variants carry the widths and formats that the rows above have read, so proxy_widths and
    // proxy_formats must both come before this one. The field is set to false first, so a refusal
    // leaves purging off.
    auto purge = parse_proxy_purge(text, s.proxy_variants);
    if (!purge) {
        return tl::unexpected(purge.error());
    }
    if (*purge && s.thumbbucket.empty()) {
        return platform::fail("proxy_purge = on needs thumbbucket: removal notifications are "
                              "worked on only while the event queue runs");
    }
    s.proxy_purge = *purge;
    return {};
}

// "<bucket>[/<prefix>]": an S3 bucket name and a key prefix without empty, "." or ".." parts.
Status proxy_shared_cache(Settings& s, std::string_view text, const KeyRow& /*row*/) {
    const std::string value(platform::trim_space(text));
    s.shared_cache_bucket.clear();
    s.shared_cache_prefix.clear();
    if (value.empty()) {
        return {};
    }
    // Splits at the first slash: "pics/a/b" gives the bucket "pics" and the prefix "a/b/". "pics/"
    // gives an empty prefix and is accepted, while "pics//a" fails on its empty first part.
    const auto slash = value.find('/');
    const std::string bucket = value.substr(0, slash);
    std::string prefix = slash == std::string::npos ? "" : value.substr(slash + 1);
    // The length is tested first, so front() and back() are never called on an empty string.
    bool bucket_ok =
        bucket.size() >= 3 && bucket.size() <= 63 &&
        bucket.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") == std::string::npos &&
        std::isalnum(static_cast<unsigned char>(bucket.front())) != 0 &&
        std::isalnum(static_cast<unsigned char>(bucket.back())) != 0;
    // The closing slash lets a key be appended directly, and the loop below depends on it: each
    // part is then ended by a slash, so find() never returns npos while text remains. The limit of
    // 512 counts this slash too.
    if (!prefix.empty() && !prefix.ends_with('/')) {
        prefix += '/';
    }
    bool prefix_ok = prefix.size() <= 512;
    for (std::string_view rest = prefix; prefix_ok && !rest.empty();) {
        const auto end = rest.find('/');
        const std::string_view part = rest.substr(0, end);
        rest = rest.substr(end + 1);
        prefix_ok = !part.empty() && part != "." && part != ".." &&
                    std::all_of(part.begin(), part.end(),
                                [](unsigned char c) { return c > ' ' && c < 0x7f && c != '\\'; });
    }
    if (!bucket_ok || !prefix_ok) {
        return platform::fail(
            "proxy_shared_cache = " + value +
            ": not a bucket name (3 to 63 lower-case letters, digits, dots and hyphens), "
            "optionally followed by /prefix");
    }
    // Stored only after both parts have passed. A refused value leaves both fields empty, and the
    // endpoint row that follows then asks for nothing.
    s.shared_cache_bucket = bucket;
    s.shared_cache_prefix = prefix;
    return {};
}

// Read after proxy_shared_cache: needed only with a bucket.
Status proxy_shared_cache_endpoint(Settings& s, std::string_view text, const KeyRow& /*row*/) {
    s.shared_cache_endpoint = std::string(platform::trim_space(text));
    // Without a bucket the endpoint is kept but not checked, so it may stay in the file while the
    // shared cache is off.
    if (s.shared_cache_bucket.empty()) {
        return {};
    }
    if (s.shared_cache_endpoint.empty()) {
        return platform::fail("proxy_shared_cache needs proxy_shared_cache_endpoint: the S3 "
                              "server that holds the bucket");
    }
    if (auto parsed = platform::s3::parse_endpoint(s.shared_cache_endpoint); !parsed) {
        return platform::fail("proxy_shared_cache_endpoint = " + s.shared_cache_endpoint + ": " +
                              parsed.error().message);
    }
    return {};
}

Status reconcile_buckets(Settings& s, std::string_view text, const KeyRow& /*row*/) {
    s.reconcile_buckets.clear();
    // Splits like allowed_origins. Names are kept in the order written, and a repeated name is
    // kept twice.
    for (std::string_view rest = text; !rest.empty();) {
        const auto comma = rest.find(',');
        const std::string_view name = platform::trim_blanks(rest.substr(0, comma));
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
        if (name.empty()) {
            continue;
        }
        if (!structs::valid_bucket_name(name)) {
            return platform::fail("reconcile_buckets: " + std::string(name) + " is no bucket name");
        }
        s.reconcile_buckets.emplace_back(name);
    }
    return {};
}

Status reconcile_endpoint(Settings& s, std::string_view text, const KeyRow& /*row*/) {
    s.reconcile_endpoint = std::string(platform::trim_blanks(text));
    // Blank is accepted here; whether an endpoint is needed depends on reconcile_interval, which
    // check_reconcile() looks at once the table has been read.
    if (!s.reconcile_endpoint.empty()) {
        if (auto endpoint = platform::s3::parse_endpoint(s.reconcile_endpoint); !endpoint) {
            return platform::fail("reconcile_endpoint = " + s.reconcile_endpoint + ": " +
                                  endpoint.error().message);
        }
    }
    return {};
}

// Hours, with a fraction allowed ("0.5", and short intervals for tests); 0 is off.
Status reconcile_interval(Settings& s, std::string_view raw, const KeyRow& /*row*/) {
    const std::string_view text = platform::trim_blanks(raw);
    // Set to off first, so each refusal below leaves it off.
    s.reconcile_interval = std::chrono::milliseconds(0);
    if (text.empty()) {
        return {};
    }
    const auto problem = [&text] {
        return platform::fail("reconcile_interval = " + std::string(text) +
                              ": hours from 0 (off) to 8760, a fraction allowed, at least one "
                              "second");
    };
    const auto dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view fraction =
        dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    // Nine digits at most keep the sums below far from overflow. An empty part counts as digits,
    // so the condition that follows decides about it: ".5" is accepted, "5." and "." are not.
    const auto digits = [](std::string_view d) {
        return d.size() <= 9 &&
               std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if ((whole.empty() && fraction.empty()) || !digits(whole) || !digits(fraction) ||
        (dot != std::string_view::npos && fraction.empty())) {
        return problem();
    }
    constexpr std::int64_t kMsPerHour = 3'600'000;
    std::int64_t ms = 0;
    for (char c : whole) {
        ms = ms * 10 + (c - '0');
    }
    // At this point the number is still in hours; the limit is tested before it is multiplied into
    // milliseconds.
    if (ms > 8760) {
        return problem();
    }
    ms *= kMsPerHour;
    // Adds the fraction in whole milliseconds, digit by digit, without floating point. "1.25"
    // gives 3600000, then 2 * 360000 and 5 * 36000, in sum 4500000 ms or 75 minutes.
    std::int64_t scale = kMsPerHour;
    for (char c : fraction) {
        scale /= 10;
        ms += (c - '0') * scale;
    }
    // A short interval is refused rather than rounded: "0.0002" comes to 720 ms and fails,
    // "0.0003" to 1080 ms and passes. Exactly 0 means off and is let through.
    if (ms != 0 && ms < 1000) {
        return problem();
    }
    s.reconcile_interval = std::chrono::milliseconds(ms);
    return {};
}

// What the reconciliation keys need of each other and of the event keys.
void check_reconcile(const Settings& s, std::vector<std::string>& errors) {
    // Runs after the whole table, so these checks do not depend on the order of the rows. Each
    // problem is added to the list, so several can be reported together.
    if (s.reconcile_interval.count() > 0 &&
        (s.thumbbucket.empty() || s.reconcile_endpoint.empty() || s.reconcile_buckets.empty())) {
        errors.emplace_back("reconcile_interval is set: it needs thumbbucket, reconcile_endpoint "
                            "and reconcile_buckets");
    }
    for (const auto& bucket : s.reconcile_buckets) {
        if (bucket == s.thumbbucket) {
            errors.push_back("reconcile_buckets: " + bucket +
                             " is the thumbnail bucket, which holds no sources");
        }
    }
    // Thumbnails of a pass are made like those of a notification from that server.
    if (!s.reconcile_endpoint.empty() && !s.allowed_origins.empty()) {
        // An endpoint that does not parse has already been reported by its own row, so it is
        // passed over here instead of being reported twice. With no allowed_origins set there is
        // nothing to compare with.
        auto endpoint = platform::s3::parse_endpoint(s.reconcile_endpoint);
        if (endpoint && !origin_allowed(*endpoint, s.allowed_origins)) {
            errors.push_back("reconcile_endpoint = " + s.reconcile_endpoint +
                             ": not one of allowed_origins");
        }
    }
}

constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

using S = Settings;
using N = NatsSettings;

// One row per key: its name, its default as text, and its reader. Defaults take the same path as
// written values, so each must satisfy its own parser. Rows are read in this order, and these must
// keep it: queue_backend before the nats_ rows, nats_stream before nats_purge_stream, proxy_prefix
// before proxy_domain, proxy_transforms before proxy_animation, thumbbucket, proxy_widths and
// proxy_formats before proxy_purge, and proxy_shared_cache before its endpoint.
constexpr auto kKeys = std::to_array<KeyRow>({
    // HTTP server.
    {"HTTPAddr", "", &http_addr},
    {"HTTPPort", "8080", &http_port},
    // The configuration reads the run mode itself (the environment may set it): read_settings
    // hands its reader that.
    {"RunMode", "prod", &lenient<&S::run_mode, not_empty>},
    {"EnableGzip", "false", &lenient<&S::enable_gzip, switch_value>},
    {"HandlerThreads", "32", &lenient<&S::handler_threads, count<1, kIntMax>>},
    {"HandlerQueue", "256", &lenient<&S::handler_queue, count<1, kIntMax>>},
    {"MaxConnectionsPerClient", "64", &max_connections_per_client},
    {"admin_addr", "127.0.0.1:9090", &admin_addr},
    {"service_user", "glimmerbox", &lenient<&S::service_user, not_empty>},
    // Logging.
    {"log_path", "", &lenient<&S::log_path, any_text>},
    {"log_level", "0", &lenient<&S::log_level, count<INT_MIN, INT_MAX>>},
    {"FileLineNum", "true", &lenient<&S::file_line_num, switch_value>},
    {"LogOutputs", "", &lenient<&S::log_outputs, any_text>},
    // Bucket events.
    {"thumbbucket", "", &lenient<&S::thumbbucket, any_text>},
    {"thumbwidth", "0", &lenient<&S::thumbwidth, count<0, kInt64Max>>},
    {"thumbheight", "0", &lenient<&S::thumbheight, count<0, kInt64Max>>},
    {"work_thread", "10", &lenient<&S::work_thread, count<1, INT_MAX>>},
    {"queue_backend", "disk", &queue_backend},
    {"nats_url", "nats://127.0.0.1:4222", &nats_url},
    {"nats_stream", "GLIMMERBOX", &nats_key<&N::stream, nats_name>},
    {"nats_subject", "minio.events", &nats_key<&N::subject, nats_subject>},
    {"nats_durable", "glimmerbox", &nats_key<&N::durable, nats_name>},
    {"nats_purge_stream", "", &nats_purge_stream},
    {"nats_creds", "", &nats_key<&N::creds_file, any_text>},
    {"nats_ack_wait", "120", &nats_key<&N::ack_wait, nats_seconds<3600>, true>},
    {"nats_retry_delay", "10", &nats_key<&N::retry_delay, nats_seconds<3600>, true>},
    {"nats_replicas", "1", &nats_key<&N::replicas, nats_replicas, true>},
    {"nats_ping_interval", "3", &nats_key<&N::ping_interval, nats_seconds<600>, true>},
    {"image_threads", "0", &lenient<&S::image_threads, count<0, 256>>},
    {"image_memory_mb", "256", &lenient<&S::image_memory_bytes, mebibytes>},
    {"max_source_bytes", "268435456", &lenient<&S::max_source_bytes, count<1, kInt64Max>>},
    {"max_source_pixels", "268402689", &lenient<&S::max_source_pixels, count<1, kInt64Max>>},
    {"ffmpeg_timeout", "120", &lenient<&S::ffmpeg_timeout, seconds<kInt64Max>>},
    {"download_timeout", "600", &lenient<&S::download_timeout, seconds<86400>>},
    {"webhook_token", "", &lenient<&S::webhook_token, any_text>},
    {"allowed_origins", "", &allowed_origins},
    {"callback_url", "", &callback_url},
    {"enrich_timeout", "15", &lenient<&S::enrich_timeout, seconds<3600>>},
    {"callback_max_in_flight", "256", &lenient<&S::callback_max_in_flight, count<1, 10000>>},
    {"callback_thumbhash", "off", &lenient<&S::callback_thumbhash, switch_value>},
    {"reconcile_buckets", "", &reconcile_buckets},
    {"reconcile_endpoint", "", &reconcile_endpoint},
    {"reconcile_interval", "0", &reconcile_interval},
    // Image proxy.
    {"proxy_prefix", "", &lenient<&S::proxy_prefix, any_text>},
    {"proxy_domain", "", &proxy_domain},
    {"proxy_action_field_name", "_act", &lenient<&S::proxy_action_field_name, not_empty>},
    {"proxy_cache_times", "0", &lenient<&S::proxy_cache_times, count<0, kInt64Max>>},
    {"proxy_fetch_timeout", "30", &lenient<&S::proxy_fetch_timeout, seconds<86400>>},
    {"proxy_upstream_fetches", "16", &lenient<&S::proxy_upstream_fetches, count<0, 1024>>},
    {"proxy_memory_mb", "256", &lenient<&S::proxy_memory_bytes, mebibytes>},
    {"proxy_cache_max_size", "1024", &proxy_cache_max_size},
    {"proxy_conditional", "off", &lenient<&S::proxy_conditional, switch_value>},
    {"proxy_transforms", "off", &lenient<&S::proxy_transforms, switch_value>},
    {"proxy_animation", "off", &proxy_animation},
    {"proxy_max_frames", "200", &lenient<&S::proxy_max_frames, count<1, 100000>>},
    {"proxy_sign_key", "", &lenient<&S::proxy_sign_key, any_text>},
    {"proxy_widths", "", &proxy_widths},
    {"proxy_formats", "", &proxy_formats},
    {"proxy_webp_quality", "80", &encoder<&ProxyEncoderSettings::webp_quality, 1, 100>},
    {"proxy_avif_quality", "50", &encoder<&ProxyEncoderSettings::avif_quality, 1, 100>},
    {"proxy_avif_effort", "4", &encoder<&ProxyEncoderSettings::avif_effort, 0, 9>},
    {"proxy_purge", "off", &proxy_purge},
    {"proxy_shared_cache", "", &proxy_shared_cache},
    {"proxy_shared_cache_endpoint", "", &proxy_shared_cache_endpoint},
    {"proxy_shared_cache_timeout", "2", &strict<&S::shared_cache_timeout, seconds<60>>},
    {"proxy_prerender", "off", &lenient<&S::proxy_prerender, switch_value>},
});

// The published snapshot; the defaults until main publishes the one of its configuration.
// Read and replaced through std::atomic_load/atomic_store: libstdc++ 12's
// std::atomic<std::shared_ptr> guards itself with a lock bit that ThreadSanitizer cannot see,
// while these take a lock it knows.
std::shared_ptr<const Settings>& current() {
    // Built on the first call from an empty configuration, so each row reads its default. The
    // reference is meant for the atomic functions alone; a plain read or assignment through it
    // would race with a publish.
    static std::shared_ptr<const Settings> snapshot =
        read_settings(platform::config::Config()).settings;
    return snapshot;
}

} // namespace

// The span refers to a table that lives as long as the program, so callers may keep it.
std::span<const KeyRow> settings_keys() {
    return kKeys;
}

SettingsRead read_settings(const platform::config::Config& config) {
    auto s = std::make_shared<Settings>();
    std::vector<std::string> errors;
    for (const KeyRow& row : kKeys) {
        // Absent and empty are kept apart: an absent key hands the row's default to the reader, a
        // key that is present but empty hands it an empty text. admin_addr relies on this. The
        // string is held in raw because the reader gets only a view of it.
        const std::optional<std::string> raw =
            row.name == "RunMode" ? std::optional(config.run_mode()) : config.find(row.name);
        if (auto read = row.read(*s, raw ? std::string_view(*raw) : row.fallback, row); !read) {
            errors.push_back(std::move(read.error().message));
        }
    }
    // Waits until the table has been read, since only then is the backend known. With the disk
    // queue the environment is not looked at.
    if (s->queue_backend == QueueBackend::nats) {
        nats_credentials(s->nats);
    }
    check_reconcile(*s, errors);
    // The snapshot is returned even when there are errors, and fields whose rows failed may be
    // only partly set. The caller has to look at the errors before publishing it.
    return {std::move(s), std::move(errors)};
}

// Counts the snapshots published: a thread takes the current one again only when it changed,
// so that taking it per request costs no lock.
std::atomic<std::uint64_t>& published() {
    // Starts at 1 while each thread starts at 0, so the first call in a thread finds a difference
    // and fetches the snapshot.
    static std::atomic<std::uint64_t> count{1};
    return count;
}

std::shared_ptr<const Settings> settings() {
    thread_local std::uint64_t seen = 0;
    thread_local std::shared_ptr<const Settings> taken;
    // The counter is read before the snapshot. If a publish falls between the two, the thread gets
    // the new snapshot with the old number and merely fetches once more on its next call. In the
    // other order it could pair the old snapshot with the new number and keep it.
    const std::uint64_t now = published().load(std::memory_order_acquire);
    if (seen != now || taken == nullptr) {
        taken = std::atomic_load(&current());
        seen = now;
    }
    // Returns a shared pointer of the caller's own, so a request that holds it sees the same
    // values to its end, even if another snapshot is published meanwhile. An old snapshot lives on
    // until the last thread that took it has called again or ended.
    return taken;
}

void publish_settings(std::shared_ptr<const Settings> next) {
    // The snapshot must be in place before the counter moves: a thread that saw the new number
    // first would take the old snapshot, note it as current and not look again until the next
    // publish.
    std::atomic_store(&current(), std::move(next));
    published().fetch_add(1, std::memory_order_acq_rel);
}

} // namespace service
