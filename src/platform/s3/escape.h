#pragma once

#include <string>
#include <string_view>

namespace platform::s3 {

// Percent-encodes every byte outside the unreserved set (letters, digits, "-", ".", "_", "~")
// with upper-case hex digits, as SigV4 wants for query names and values. With `keep_slash`,
// "/" stays as it is: the S3 rule for object keys in a path.
std::string uri_encode(std::string_view bytes, bool keep_slash);

// The path-style request path of an object: "/" bucket "/" escaped key.
std::string object_path(std::string_view bucket, std::string_view key);

} // namespace platform::s3
