#pragma once

#include <cstdint>
#include <string>

namespace structs {

// The webhook's reply envelope. `Data` is a byte sequence and travels as base64.
struct Return {
    std::int64_t Code = 200;
    std::string Msg = "success";
    std::string Data;
};

// {"Code":200,"Msg":"success","Data":"<base64 of Data>"}, compact, keys in that order.
std::string EncodeReturn(const Return& reply);

} // namespace structs
