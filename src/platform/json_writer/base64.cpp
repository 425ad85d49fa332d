#include "platform/json_writer/base64.h"

#include <algorithm>

#include <openssl/evp.h>

namespace platform::json {

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // One byte more for the NUL that EVP_EncodeBlock writes after its output.
    out.resize((bytes.size() + 2) / 3 * 4 + 1);
    // EVP_EncodeBlock takes an int length; feed it whole 3-byte groups so that chunks join up.
    constexpr std::size_t kChunk = std::size_t{3} << 20;
    std::size_t in_pos = 0;
    std::size_t out_pos = 0;
    while (in_pos < bytes.size()) {
        const std::size_t n = std::min(kChunk, bytes.size() - in_pos);
        const int written = EVP_EncodeBlock(
            reinterpret_cast<unsigned char*>(out.data() + out_pos),
            reinterpret_cast<const unsigned char*>(bytes.data() + in_pos), static_cast<int>(n));
        in_pos += n;
        out_pos += static_cast<std::size_t>(written);
    }
    out.resize(out_pos);
    return out;
}

} // namespace platform::json
