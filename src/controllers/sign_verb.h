#pragma once

#include <span>
#include <string>

#include "service/settings.h"

namespace controllers {

// "sign <target> [--expires SECONDS]": prints the target signed with proxy_sign_key, valid for
// that many seconds from now when given. The option may come before or after the target.
// Returns the exit status: 0, 2 for a wrong call, 1 when no key is set.
int sign_verb(std::span<const std::string> args, const service::Settings& settings);

} // namespace controllers
