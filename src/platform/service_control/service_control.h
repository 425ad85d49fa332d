#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/core/error.h"

namespace platform::service_control {

// What the service manager is told about the service. systemd plays the service manager: the
// service becomes the unit "<name>.service".
struct ServiceDescription {
    std::string name;
    std::string display_name;
    std::string description;
    std::vector<std::string> arguments; // given to the executable when the manager starts it
    std::filesystem::path executable;   // empty: the running executable
};

// Where the verbs act: the directory the unit file goes to and the systemctl program.
struct ServiceManager {
    std::filesystem::path unit_dir = "/etc/systemd/system";
    std::string systemctl = "systemctl";
    std::chrono::milliseconds poll_interval{50};
    std::chrono::milliseconds stop_timeout{std::chrono::minutes(2)};

    // The defaults above, with GLIMMERBOX_UNIT_DIR and GLIMMERBOX_SYSTEMCTL taking their place
    // when set (tests point both at a scratch directory and a stand-in program).
    static ServiceManager from_environment();
};

inline constexpr const char* kUnitDirEnv = "GLIMMERBOX_UNIT_DIR";
inline constexpr const char* kSystemctlEnv = "GLIMMERBOX_SYSTEMCTL";

// "<name>.service".
std::string unit_name(const ServiceDescription& desc);

// Writes the unit file, reloads systemd and enables the unit. Fails, changing nothing, when the
// unit file already exists; a failed reload or enable takes the new file away again.
Status install(const ServiceDescription& desc,
               const ServiceManager& manager = ServiceManager::from_environment());

// Disables the unit, removes its file and reloads systemd. Fails when the unit file is missing.
Status uninstall(const ServiceDescription& desc,
                 const ServiceManager& manager = ServiceManager::from_environment());

// Asks systemd to start the unit and returns without waiting for it.
Status start(const ServiceDescription& desc,
             const ServiceManager& manager = ServiceManager::from_environment());

// Asks systemd to stop the unit, then polls its state every poll_interval until it is no longer
// running (inactive, failed or unknown); fails after stop_timeout.
Status stop(const ServiceDescription& desc,
            const ServiceManager& manager = ServiceManager::from_environment());

} // namespace platform::service_control
