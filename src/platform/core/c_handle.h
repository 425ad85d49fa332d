#pragma once

#include <memory>

namespace platform {

// Owner of a C handle released by one free function: CHandle<EVP_MD_CTX, EVP_MD_CTX_free>.
template <auto Fn> struct CDeleter {
    template <class T> void operator()(T* p) const noexcept {
        if (p != nullptr) {
            Fn(p);
        }
    }
};

template <class T, auto Fn> using CHandle = std::unique_ptr<T, CDeleter<Fn>>;

} // namespace platform
