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
    // One context per thread, used again: making and freeing one per call costs more than
    // hashing a short URL.
    thread_local const CHandle<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
    std::array<unsigned char, 16> digest{};
    unsigned int len = 0;
    // Fails only when OpenSSL cannot allocate, which is out of memory like any `new`.
    if (!context || EVP_DigestInit_ex2(context.get(), md5_md(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest.data(), &len) != 1) {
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
