/*
 * Completes the program's fixed service registration with the account and the directories it may
 * write to.
 */
#include "platform/service_control/glimmerbox_service.h"

namespace platform::service_control {

ServiceDescription installed_glimmerbox_service(const std::string& user,
                                                const std::filesystem::path& root,
                                                const std::string& log_path) {
    auto description = glimmerbox_service();
    description.user = user;
    description.writable_paths = {root / "logs", root / "tmp"};
    if (!log_path.empty()) {
        // The unit sets no working directory: systemd starts the service in "/".
        const auto dir = (std::filesystem::path("/") / log_path).parent_path().lexically_normal();
        // Compared as normalized text: with root "/opt/g", a log at "/opt/g/tmp/../logs/a.log"
        // adds nothing, while one at "/var/log/a.log" adds "/var/log".
        if (dir != root / "logs") {
            description.writable_paths.push_back(dir);
        }
    }
    return description;
}

} // namespace platform::service_control
