#pragma once

#include <string>
#include <string_view>

namespace platform::flags {

// `text` in double quotes with escapes, as the %q verb prints it: \" and \\, the C escapes for
// \a \b \f \n \r \t \v, \xhh for other control bytes and for bytes that are not valid UTF-8,
// \uhhhh or \Uhhhhhhhh for characters that do not print (format, separator, private-use and C1
// control characters). Other characters are kept as they are.
std::string quote(std::string_view text);

} // namespace platform::flags
