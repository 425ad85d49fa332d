// S3 XML error bodies. Any body reads without fault; and an error document written with the
// five XML entities reads back as the Code and Message it was written from. The input's first
// NUL separates the code from the message of that document.
#include <string>

#include "fuzz_check.h"
#include "platform/s3/error_body.h"

namespace {

std::string xml_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    const auto raw = platform::s3::parse_error_body(text);
    FUZZ_CHECK(raw.code.size() <= text.size() && raw.message.size() <= text.size());

    const auto pieces = fuzz::split(text, '\0', 2);
    const std::string_view code = pieces.front();
    const std::string_view message = pieces.size() > 1 ? pieces[1] : std::string_view();
    const std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" +
                                 xml_escape(code) + "</Code><Message>" + xml_escape(message) +
                                 "</Message><RequestId>1</RequestId></Error>";
    const auto parsed = platform::s3::parse_error_body(document);
    FUZZ_CHECK(parsed.code == code);
    FUZZ_CHECK(parsed.message == message);
    return 0;
}
