#pragma once

#include <string>
#include <string_view>

namespace platform::s3 {

// The Code and Message of an S3 XML error document; empty when the body has none.
struct ErrorBody {
    std::string code;
    std::string message;
};

ErrorBody parse_error_body(std::string_view xml);

} // namespace platform::s3
