#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/s3/signer.h"

namespace platform::s3 {

// Looks up an environment variable; nothing when it is unset. Injectable so that tests need not
// touch the process environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (getenv).
EnvLookup process_environment();

// Where the credentials of a loaded configuration came from (never the keys themselves).
enum class CredentialSource { None, Environment, SharedFiles };

// What the standard sources of the S3 tooling say, loaded afresh for each client.
struct LoadedConfig {
    Credentials credentials; // may be incomplete: signing then fails
    CredentialSource source = CredentialSource::None;
    std::string profile;
    // Read for completeness; it never changes the endpoint or the signing scope.
    std::string region;
};

// Loads the standard sources in the order of the S3 tooling:
//  1. AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY (or AWS_ACCESS_KEY / AWS_SECRET_KEY) with the
//     optional AWS_SESSION_TOKEN, when both keys are set;
//  2. the profile AWS_PROFILE (default "default") of the shared credentials file
//     (AWS_SHARED_CREDENTIALS_FILE, default ~/.aws/credentials, sections "[name]"), then of the
//     shared config file (AWS_CONFIG_FILE, default ~/.aws/config, "[profile name]" or
//     "[default]"); the credentials file wins key by key.
// The region is AWS_REGION, then AWS_DEFAULT_REGION, then the profile's "region".
// Errors: a shared file that cannot be read or parsed, or AWS_PROFILE naming a profile that
// neither file has. Missing files and missing credentials are not errors here.
Result<LoadedConfig> load_config(const EnvLookup& env);

} // namespace platform::s3
