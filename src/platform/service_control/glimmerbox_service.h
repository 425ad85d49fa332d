#pragma once

#include <filesystem>
#include <string>

#include "platform/service_control/service_control.h"

namespace platform::service_control {

// This program's registration: run with the argument "service" under the service manager. The
// entry routine adds the account and the writable paths.
inline ServiceDescription glimmerbox_service() {
    return ServiceDescription{
        .name = "GlimmerboxService",
        .display_name = "Tarnwell glimmerbox service.",
        .description = "岚舟minio文件压缩及回调触发服务",
        .arguments = {"service"},
        .executable = {},
        .user = {},
        .writable_paths = {},
    };
}

// The registration `install` writes: running as `user` and writing only under logs/ and tmp/ of
// the install directory `root`, and in the directory of `log_path` when that is set elsewhere.
ServiceDescription installed_glimmerbox_service(const std::string& user,
                                                const std::filesystem::path& root,
                                                const std::string& log_path);

} // namespace platform::service_control
