#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

// A broken invariant stops the run with a crash libFuzzer records, after a line saying which.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
            __builtin_trap();                                                                      \
        }                                                                                          \
    } while (false)

namespace fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every `separator` into at most `max_pieces` pieces (the last keeps the rest),
// so that one input can feed a function of several arguments.
inline std::vector<std::string_view> split(std::string_view text, char separator,
                                           std::size_t max_pieces) {
    std::vector<std::string_view> pieces;
    while (pieces.size() + 1 < max_pieces) {
        const auto at = text.find(separator);
        if (at == std::string_view::npos) {
            break;
        }
        pieces.push_back(text.substr(0, at));
        text.remove_prefix(at + 1);
    }
    pieces.push_back(text);
    return pieces;
}

} // namespace fuzz
