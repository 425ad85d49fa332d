#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/s3/client.h"
#include "platform/s3/credentials.h"
#include "service/allowed_origins.h"
#include "structs/minio_param.h"

namespace service {

// The S3 client of one event record, talking to the MinIO server that sent the event.
using OriginClient = platform::s3::Client;

// Where newOriginClient reads the S3 tooling's sources and the time; tests replace them.
struct OriginSources {
    platform::s3::EnvLookup env = platform::s3::process_environment();
    const platform::Clock* clock = &platform::system_clock();
    platform::s3::ClientOptions options;
};

// Opens a client for `record`: its endpoint is the record's XMinioOriginEndpoint (the scheme
// decides http or https), path-style, signed with an empty region; credentials and region
// come afresh from the standard sources. Sends nothing. Fails, after its one error line, when
// the endpoint is no absolute http/https URL, when `allowed_origins` (the settings' list) is
// not empty and lacks it, or when the sources cannot be loaded ("Load config err:"); the caller
// logs nothing more.
platform::Result<OriginClient> newOriginClient(const std::vector<std::string>& allowed_origins,
                                               const structs::Records& record);
platform::Result<OriginClient> newOriginClient(const std::vector<std::string>& allowed_origins,
                                               const structs::Records& record,
                                               const OriginSources& sources);

// A GET URL of the object `key` (unescaped) in `bucket`, valid for 900 seconds. Signs locally.
// Fails, after logging "Got an error retrieving pre-signed object:", when the key is empty or
// there are no credentials.
platform::Result<std::string> presignGetUrl(const OriginClient& client, std::string_view bucket,
                                            std::string_view key);

} // namespace service
