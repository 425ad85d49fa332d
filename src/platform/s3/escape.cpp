/*
 * Escapes names for use in request paths and queries. The result is final: encoding it a second
 * time would turn "%20" into "%2520".
 */
#include "platform/s3/escape.h"

#include "platform/core/text.h"

namespace platform::s3 {

namespace {
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}
} // namespace

std::string uri_encode(std::string_view bytes, bool keep_slash) {
    constexpr const char* kDigits = platform::kHexUpper;
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    for (char ch : bytes) {
        // Without the cast a byte above 0x7F could be negative and index outside the digit table;
        // 0xC3 must give "%C3".
        auto c = static_cast<unsigned char>(ch);
        if (unreserved(c) || (keep_slash && c == '/')) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 0x0f]);
        }
    }
    return out;
}

// A "/" in the bucket becomes "%2F", so it cannot run into the key: bucket "b" and key "x y/z"
// give "/b/x%20y/z".
std::string object_path(std::string_view bucket, std::string_view key) {
    std::string path = "/";
    path += uri_encode(bucket, false);
    path += '/';
    path += uri_encode(key, true);
    return path;
}

} // namespace platform::s3
