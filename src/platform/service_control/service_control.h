#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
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
    // The system account the service runs as (User= and its primary group as Group=); empty
    // runs it as root. install creates the account when it is missing.
    std::string user;
    // The only places the service may write besides its private /tmp: everything else is
    // read-only to it. install creates them and, run as root, hands them to `user`.
    std::vector<std::filesystem::path> writable_paths;
};

// A system account as the user database knows it.
struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string group; // the name of the primary group
};

// The account named `name` from the user database (getpwnam, getgrgid); nullopt when there is
// none.
std::optional<Account> find_account(const std::string& name);

// Where the verbs act: the directory the unit file goes to and the systemctl program.
struct ServiceManager {
    std::filesystem::path unit_dir = "/etc/systemd/system";
    std::string systemctl = "systemctl";
    std::chrono::milliseconds poll_interval{50};
    std::chrono::milliseconds stop_timeout{std::chrono::minutes(2)};
    // Creates a missing service account; run as `useradd --system --no-create-home --shell
    // /usr/sbin/nologin <user>`.
    std::string useradd = "useradd";
    std::function<std::optional<Account>(const std::string&)> lookup_account = find_account;

    // The defaults above, with GLIMMERBOX_UNIT_DIR, GLIMMERBOX_SYSTEMCTL and GLIMMERBOX_USERADD
    // taking their place when set (tests point them at a scratch directory and stand-ins).
    static ServiceManager from_environment();
};

inline constexpr const char* kUnitDirEnv = "GLIMMERBOX_UNIT_DIR";
inline constexpr const char* kSystemctlEnv = "GLIMMERBOX_SYSTEMCTL";
inline constexpr const char* kUseraddEnv = "GLIMMERBOX_USERADD";

// The error code of an install refused because the service account is missing and could not be
// created; its message says how to create the account.
inline constexpr int kNoServiceAccount = -100;

// "<name>.service".
std::string unit_name(const ServiceDescription& desc);

// Makes sure the service account exists (creating it with `useradd` when missing), creates the
// writable paths (handed to the account when we run as root), then writes the unit file,
// reloads systemd and enables the unit. Fails, changing nothing, when the unit file already
// exists; a failed reload or enable takes the new file away again (an account it created
// stays).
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
