#include "platform/s3/digest.h"

#include "platform/core/text.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <new>

#include "platform/core/c_handle.h"

namespace platform::s3 {

namespace {
// Fetched once: EVP_sha256() makes OpenSSL 3 look the algorithm up again on every call, which
// costs more than hashing a short text.
const EVP_MD* sha256_md() {
    static const CHandle<EVP_MD, EVP_MD_free> md(EVP_MD_fetch(nullptr, "SHA2-256", nullptr));
    return md ? md.get() : EVP_sha256();
}
} // namespace

Sha256 sha256(std::string_view data) {
    Sha256 out{};
    unsigned int len = 0;
    // Both calls fail only when OpenSSL cannot allocate, which is out of memory like any `new`.
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_md(), nullptr) != 1) {
        throw std::bad_alloc();
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    return to_hex(sha256(data));
}

Sha256 hmac_sha256(std::string_view key, std::string_view data) {
    // A context with the digest already set, copied per call, spares the name lookups that the
    // one-shot HMAC() does every time.
    static const CHandle<EVP_MAC_CTX, EVP_MAC_CTX_free> prototype = [] {
        CHandle<EVP_MAC, EVP_MAC_free> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        CHandle<EVP_MAC_CTX, EVP_MAC_CTX_free> ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
        char digest[] = "SHA2-256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_end()};
        if (ctx && EVP_MAC_CTX_set_params(ctx.get(), params) != 1) {
            ctx.reset();
        }
        return ctx;
    }();
    Sha256 out{};
    size_t len = 0;
    CHandle<EVP_MAC_CTX, EVP_MAC_CTX_free> ctx(prototype ? EVP_MAC_CTX_dup(prototype.get())
                                                         : nullptr);
    if (!ctx ||
        EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                     nullptr) != 1 ||
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1) {
        throw std::bad_alloc();
    }
    return out;
}

std::string to_hex(const Sha256& bytes) {
    constexpr const char* kDigits = platform::kHexLower;
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

} // namespace platform::s3
