/*
 * Checks the text of NATS settings: two predicates accept or refuse a name and a subject, and a
 * parser turns the server list into separate URLs. They keep no state and log nothing, so a
 * refusal reaches only the caller.
 */
#include "service/nats_settings.h"

#include "platform/core/text.h"

namespace service {

bool valid_nats_name(std::string_view name) {
    if (name.empty() || name.size() > 255) {
        return false;
    }
    // The two range tests refuse blanks, control characters, DEL and each byte of a non-ASCII
    // UTF-8 character.
    for (unsigned char c : name) {
        if (c <= ' ' || c >= 0x7f || c == '.' || c == '*' || c == '>' || c == '/' || c == '\\') {
            return false;
        }
    }
    return true;
}

// Dots separate the tokens of a subject, so a leading, trailing or doubled dot, which would leave
// an empty token, is refused: "a.b" passes, "a..b" does not.
bool valid_nats_subject(std::string_view subject) {
    if (subject.empty() || subject.size() > 1024 || subject.front() == '.' ||
        subject.back() == '.' || subject.find("..") != std::string_view::npos) {
        return false;
    }
    for (unsigned char c : subject) {
        if (c <= ' ' || c >= 0x7f) {
            return false;
        }
    }
    return true;
}

platform::Result<std::vector<std::string>> parse_nats_servers(std::string_view text) {
    std::vector<std::string> servers;
    for (std::string_view rest = text; !rest.empty();) {
        const auto comma = rest.find(',');
        const std::string_view url = platform::trim_space(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (url.empty()) {
            continue;
        }
        // The match is case-sensitive, and one bad URL refuses the whole list.
        if (!url.starts_with("nats://") && !url.starts_with("tls://")) {
            return platform::fail("nats_url: each URL must start with nats:// or tls://");
        }
        servers.emplace_back(url);
    }
    if (servers.empty()) {
        return platform::fail("nats_url must name at least one server");
    }
    return servers;
}

} // namespace service
