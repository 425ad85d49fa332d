#include "platform/s3/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <new>

namespace platform::s3 {

Sha256 sha256(std::string_view data) {
    Sha256 out{};
    unsigned int len = 0;
    // Both calls fail only when OpenSSL cannot allocate, which is out of memory like any `new`.
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) {
        throw std::bad_alloc();
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    return to_hex(sha256(data));
}

Sha256 hmac_sha256(std::string_view key, std::string_view data) {
    Sha256 out{};
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
             &len) == nullptr) {
        throw std::bad_alloc();
    }
    return out;
}

std::string to_hex(const Sha256& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

} // namespace platform::s3
