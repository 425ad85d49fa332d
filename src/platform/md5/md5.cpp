#include "platform/md5/md5.h"

#include <openssl/evp.h>

#include <array>
#include <new>

#include "platform/core/c_handle.h"
#include "platform/core/text.h"

namespace platform::md5 {

namespace {
// Fetched once: a lookup by name on every call would cost more than hashing a short URL.
const EVP_MD* md5_md() {
    static const CHandle<EVP_MD, EVP_MD_free> md(EVP_MD_fetch(nullptr, "MD5", nullptr));
    return md ? md.get() : EVP_md5();
}
} // namespace

std::string md5_hex(std::string_view data) {
    std::array<unsigned char, 16> digest{};
    unsigned int len = 0;
    // Fails only when OpenSSL cannot allocate, which is out of memory like any `new`.
    if (EVP_Digest(data.data(), data.size(), digest.data(), &len, md5_md(), nullptr) != 1) {
        throw std::bad_alloc();
    }
    std::string hex;
    hex.reserve(digest.size() * 2);
    for (unsigned char byte : digest) {
        hex += kHexLower[byte >> 4];
        hex += kHexLower[byte & 15];
    }
    return hex;
}

} // namespace platform::md5
