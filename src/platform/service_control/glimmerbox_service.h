#pragma once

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

} // namespace platform::service_control
