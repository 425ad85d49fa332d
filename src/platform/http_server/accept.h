#pragma once

#include <string_view>

#include "platform/http_server/message.h"

namespace platform::http {

// Whether an Accept header names `media_type` itself (compared without case) with a quality
// above 0. Wildcards ("*/*", "image/*") do not count: a client that names a type knows it. An
// entry whose quality is no valid q-value (0 to 1, three decimals at most) counts as not naming
// it, and an entry that refuses the type (q=0) wins over one that takes it. `accept` is the
// header's text; several fields are read as one, joined by commas.
bool accept_names(std::string_view accept, std::string_view media_type);

// The same over every Accept field of `headers`.
bool accept_names(const Headers& headers, std::string_view media_type);

} // namespace platform::http
