#include "platform/http_server/compression.h"

#include <zlib.h>

#include "platform/http_server/form_parser.h"

namespace platform::http {

std::string choose_encoding(std::string_view accept_encoding) {
    bool gzip = false;
    bool deflate = false;
    while (!accept_encoding.empty()) {
        auto comma = accept_encoding.find(',');
        auto item = parse_header_value(accept_encoding.substr(0, comma));
        accept_encoding = comma == std::string_view::npos ? std::string_view()
                                                          : accept_encoding.substr(comma + 1);
        if (auto q = item.params.find("q"); q != item.params.end()) {
            // "0", "0.0", "0.000" refuse the coding.
            if (q->second.find_first_not_of("0.") == std::string::npos) {
                continue;
            }
        }
        if (item.value == "gzip" || item.value == "x-gzip" || item.value == "*") {
            gzip = true;
        } else if (item.value == "deflate") {
            deflate = true;
        }
    }
    return gzip ? "gzip" : (deflate ? "deflate" : "");
}

Result<std::string> compress_body(std::string_view body, std::string_view encoding) {
    // 15 window bits for the zlib wrapper; +16 asks zlib for a gzip wrapper instead.
    const int window_bits = encoding == "gzip" ? 15 + 16 : 15;
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        return fail("deflateInit2 failed");
    }
    std::string out(deflateBound(&stream, static_cast<uLong>(body.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (rc != Z_STREAM_END) {
        return fail("deflate failed");
    }
    return out;
}

} // namespace platform::http
