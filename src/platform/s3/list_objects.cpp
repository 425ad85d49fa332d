/*
 * Walks the objects of a bucket in key order, fetching one page at a time as the caller advances.
 * peek() and next() both go through fill(), which requests pages until an unread object is at hand
 * or the listing ends; parse_list_page() turns each reply into objects and a continuation token.
 * Parsing is strict, and fill() also checks order and progress across pages, so a malformed or
 * looping listing ends in an error instead of wrong or endless results.
 */
#include "platform/s3/list_objects.h"

#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

namespace platform::s3 {

namespace {

constexpr std::string_view kOperation = "ListObjectsV2";

Error list_error(std::string_view what) {
    return Error(fmt::format("{}: {}", kOperation, what));
}

// Writes one to four bytes by the size of the code point: 0xE9 takes the second branch and gives
// C3 A9. The caller must have ruled out surrogates and values above 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6U)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3FU)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12U)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6U) & 0x3FU)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3FU)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18U)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12U) & 0x3FU)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6U) & 0x3FU)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3FU)));
    }
}

// Element text with the predefined entities and character references replaced. A key read
// wrongly would name another object, so anything else is an error.
std::optional<std::string> unescape(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, char>, 5> kEntities{
        {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}}};
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '&') {
            out.push_back(text[i++]);
            continue;
        }
        const auto semi = text.find(';', i);
        // The limit leaves at most 11 characters between "&" and ";", so a stray "&" is not paired
        // with a semicolon far behind it.
        if (semi == std::string_view::npos || semi - i > 12) {
            return std::nullopt;
        }
        const std::string_view name = text.substr(i + 1, semi - i - 1);
        i = semi + 1;
        if (name.starts_with('#')) {
            const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
            const std::string_view digits = name.substr(hex ? 2 : 1);
            std::uint32_t cp = 0;
            auto [end, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            // The whole text must be digits of the chosen base, so "&#12x;" fails while "&#x41;"
            // gives "A". Zero, surrogates and values past the Unicode range are refused as well.
            if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
                cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                return std::nullopt;
            }
            append_utf8(out, cp);
            continue;
        }
        bool known = false;
        for (const auto& [entity, c] : kEntities) {
            if (name == entity) {
                out.push_back(c);
                known = true;
                break;
            }
        }
        if (!known) {
            return std::nullopt;
        }
    }
    return out;
}

// The raw text of the first <tag>...</tag> in `xml`; nothing when absent. Element texts hold no
// raw "<", so the first closing tag ends it.
std::optional<std::string_view> element(std::string_view xml, std::string_view tag) {
    // The tag is matched with its closing bracket, so "Key" does not find <KeyCount>, and a tag
    // with attributes is not found either. The result is a view into `xml` and lives no longer
    // than that buffer.
    const std::string open = fmt::format("<{}>", tag);
    const std::string close = fmt::format("</{}>", tag);
    const auto begin = xml.find(open);
    if (begin == std::string_view::npos) {
        return std::nullopt;
    }
    const auto start = begin + open.size();
    const auto end = xml.find(close, start);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    return xml.substr(start, end - start);
}

// True only if the whole text is one number that fits T: "12a", an empty text and an overflowing
// value all fail.
template <class T> bool read_number(std::string_view text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

Result<ListedObject> parse_contents(std::string_view block) {
    ListedObject object;
    auto key = element(block, "Key");
    auto text = key ? unescape(*key) : std::nullopt;
    // The length is checked after unescaping, since the limit is on the key's own bytes: "&amp;"
    // counts as one.
    if (!text || text->empty() || text->size() > kMaxKeyBytes) {
        return tl::unexpected(list_error("a listed key is missing, empty, too long or malformed"));
    }
    object.key = std::move(*text);
    auto modified = element(block, "LastModified");
    auto time = modified ? parse_iso8601_utc(*modified) : std::nullopt;
    if (!time) {
        return tl::unexpected(list_error("LastModified of a listed key is not a UTC time"));
    }
    object.last_modified = *time;
    // Size may be absent, and the field then keeps its default; a Size that is present but
    // unreadable is an error.
    if (auto size = element(block, "Size"); size && !read_number(*size, object.size)) {
        return tl::unexpected(list_error("Size of a listed key is not a number"));
    }
    return object;
}

} // namespace

// The length check comes first because the fixed positions are indexed directly. The shortest
// form, without a fraction, has exactly 20 characters.
std::optional<std::chrono::system_clock::time_point> parse_iso8601_utc(std::string_view text) {
    // yyyy-mm-ddThh:mm:ss[.fraction]Z
    if (text.size() < 20 || text.size() > 40 || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':' ||
        (text.back() != 'Z' && text.back() != 'z')) {
        return std::nullopt;
    }
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    // Second 60 is let through for leap seconds; the sum below carries 23:59:60 over to 00:00:00
    // of the next day.
    if (!read_number(text.substr(0, 4), year) || !read_number(text.substr(5, 2), month) ||
        !read_number(text.substr(8, 2), day) || !read_number(text.substr(11, 2), hour) ||
        !read_number(text.substr(14, 2), minute) || !read_number(text.substr(17, 2), second) ||
        hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                           std::chrono::day(day)};
    // Refuses days that the month does not have, such as 30 February.
    if (!date.ok()) {
        return std::nullopt;
    }
    std::chrono::nanoseconds fraction{0};
    const std::string_view rest = text.substr(19, text.size() - 20);
    if (!rest.empty()) {
        if (rest.front() != '.' || rest.size() < 2) {
            return std::nullopt;
        }
        // The first digit is worth 100 ms, in nanoseconds: ".25" adds 200,000,000 and 50,000,000.
        // After nine digits the scale is 0, so further digits are checked but add nothing.
        std::int64_t scale = 100'000'000;
        for (char c : rest.substr(1)) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            fraction += std::chrono::nanoseconds((c - '0') * scale);
            scale /= 10;
        }
    }
    const auto time = std::chrono::sys_days(date) + std::chrono::hours(hour) +
                      std::chrono::minutes(minute) + std::chrono::seconds(second) + fraction;
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(time);
}

Result<ListPage> parse_list_page(std::string_view xml, int max_keys) {
    // The bracket is left open in the search because the root element usually carries a namespace
    // attribute.
    const auto root = xml.find("<ListBucketResult");
    if (root == std::string_view::npos) {
        return tl::unexpected(list_error("the reply is no ListBucketResult"));
    }
    xml.remove_prefix(root);
    ListPage page;
    // The page's own fields stand outside the objects; blank them out of the search.
    std::string_view rest = xml;
    // Collects the text before, between and after the object entries, so a tag inside an entry
    // cannot pass for a field of the page.
    std::string outside;
    outside.reserve(256);
    constexpr std::string_view kOpen = "<Contents>";
    constexpr std::string_view kClose = "</Contents>";
    for (;;) {
        const auto begin = rest.find(kOpen);
        if (begin == std::string_view::npos) {
            outside.append(rest);
            break;
        }
        outside.append(rest.substr(0, begin));
        const auto end = rest.find(kClose, begin);
        if (end == std::string_view::npos) {
            return tl::unexpected(list_error("an object entry is not closed"));
        }
        // `max_keys` must not be negative, as the cast would make it huge; BucketListing passes at
        // least 1. The check runs before the entry is parsed, so an oversized page is refused
        // early.
        if (page.objects.size() >= static_cast<std::size_t>(max_keys)) {
            return tl::unexpected(
                list_error(fmt::format("more than {} objects in one page", max_keys)));
        }
        auto object = parse_contents(rest.substr(begin + kOpen.size(), end - begin - kOpen.size()));
        if (!object) {
            return tl::unexpected(std::move(object.error()));
        }
        page.objects.push_back(std::move(*object));
        rest.remove_prefix(end + kClose.size());
    }
    // A missing IsTruncated means the last page. With "true" a token is required, because the next
    // page could not be asked for without it.
    page.truncated = element(outside, "IsTruncated").value_or("false") == "true";
    if (page.truncated) {
        auto token = element(outside, "NextContinuationToken");
        auto text = token ? unescape(*token) : std::nullopt;
        if (!text || text->empty()) {
            return tl::unexpected(list_error("a truncated page without a continuation token"));
        }
        page.next_token = std::move(*text);
    }
    return page;
}

// A page size of zero, below zero or above kMaxListKeys is replaced by kMaxListKeys, not refused.
BucketListing::BucketListing(const Client& client, std::string bucket, int page_size)
    : client_(&client), bucket_(std::move(bucket)),
      page_size_(page_size > 0 && page_size <= kMaxListKeys ? page_size : kMaxListKeys) {}

// On success either done_ is set or index_ points at an unread object of page_; peek() and next()
// rely on that.
Status BucketListing::fill() {
    // Empty truncated pages are legal, but not without end.
    constexpr int kMaxEmptyPages = 100;
    int empty_pages = 0;
    while (!done_ && index_ >= page_.objects.size()) {
        // started_ tells a listing that has not begun from one whose last page is used up; both
        // have no unread object.
        if (started_ && !page_.truncated) {
            done_ = true;
            break;
        }
        Pairs query{{"list-type", "2"}, {"max-keys", std::to_string(page_size_)}};
        if (started_) {
            query.emplace_back("continuation-token", page_.next_token);
        }
        // A failed request leaves page, index and token as they were, so a later call asks for the
        // same page again.
        auto body = client_->get_bucket(kOperation, bucket_, query, kMaxListReply);
        if (!body) {
            return tl::unexpected(std::move(body.error()));
        }
        auto parsed = parse_list_page(*body, page_size_);
        if (!parsed) {
            return tl::unexpected(std::move(parsed.error()));
        }
        // The token goes back to the server as is; one that repeats would list forever.
        if (parsed->truncated && started_ && parsed->next_token == page_.next_token) {
            return tl::unexpected(list_error("the server repeated its continuation token"));
        }
        for (const auto& object : parsed->objects) {
            // last_key_ lives across pages, so the first key of a page is compared with the last
            // of the one before. "<=" also catches a repeated key.
            if (!last_key_.empty() && object.key <= last_key_) {
                return tl::unexpected(list_error("the server listed keys out of order"));
            }
            last_key_ = object.key;
        }
        page_ = std::move(*parsed);
        index_ = 0;
        started_ = true;
        ++pages_;
        // The count starts anew with each fill(): 100 empty pages in a row are accepted, the next
        // one is an error.
        if (page_.objects.empty() && page_.truncated && ++empty_pages > kMaxEmptyPages) {
            return tl::unexpected(list_error("the server keeps answering empty pages"));
        }
    }
    return {};
}

// A null pointer means the end of the listing, as distinct from an error. The pointer refers into
// the current page, so use it before calling next(), which moves the object out.
Result<const ListedObject*> BucketListing::peek() {
    if (auto ok = fill(); !ok) {
        return tl::unexpected(std::move(ok.error()));
    }
    if (done_) {
        return nullptr;
    }
    return &page_.objects[index_];
}

Result<std::optional<ListedObject>> BucketListing::next() {
    auto head = peek();
    if (!head) {
        return tl::unexpected(std::move(head.error()));
    }
    if (*head == nullptr) {
        return std::optional<ListedObject>();
    }
    // Moving the entry out does not disturb the order check, which compares with last_key_ and not
    // with the page. The index moves on, so the emptied entry is not handed out again.
    return std::optional<ListedObject>(std::move(page_.objects[index_++]));
}

} // namespace platform::s3
