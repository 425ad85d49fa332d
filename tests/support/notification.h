#pragma once

#include <string>

namespace testsupport {

// A MinIO notification of one record, as MinIO writes it: `event` such as "ObjectCreated:Put",
// the key escaped, the origin endpoint in its response elements.
std::string minio_notification(const std::string& event, const std::string& bucket,
                               const std::string& escaped_key, const std::string& endpoint);

} // namespace testsupport
