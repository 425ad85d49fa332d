#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The bucket-event notification that MinIO posts, in decoded form. Field names follow the
// notification's own keys; within each type the fields are declared in the order in which their
// keys are written on output. A field the input lacked is empty text, or 0 for `Size`.
//
// Members named like their type spell the type with its namespace, because inside the struct the
// plain name means the member.
namespace structs {

struct UserMetadata {
    std::string XAmzMetaBabyId;
    std::string XAmzMetaGroupCompanyId;
    std::string XAmzMetaPhotoDate;
    std::string XAmzMetaWidth;  // picture width in pixels, decimal text
    std::string XAmzMetaHeight; // picture height in pixels, decimal text
    std::string XAmzMetaUploadId;
    std::string XAmzMetaUserMobile;
    std::string XAmzMetaStaffId;
    std::string XAmzMetaStaffName;
    std::string XAmzMetaOrderId;
    std::string XAmzMetaFc;
    // Never read from a notification: the ThumbHash of the picture (base64) that the callback
    // carries with callback_thumbhash, written after the eleven keys when present.
    std::optional<std::string> XAmzMetaThumbhash;

    bool operator==(const UserMetadata&) const = default;
};

struct ResponseElements {
    std::string ContentLength;
    std::string XAmzRequestId;
    std::string XMinioDeploymentId;
    std::string XMinioOriginEndpoint; // base URL of the MinIO server that sent the event

    bool operator==(const ResponseElements&) const = default;
};

// Read from "name"/"arn" in any letter case, written as "Name"/"Arn".
struct Bucket {
    std::string Name;
    std::string Arn;

    bool operator==(const Bucket&) const = default;
};

struct Object {
    std::string Key; // URL-query-escaped; see unescaped_key()
    std::int64_t Size = 0;
    std::string ETag;
    structs::UserMetadata UserMetadata;

    bool operator==(const Object&) const = default;
};

struct S3 {
    std::string S3SchemaVersion;
    std::string ConfigurationId;
    structs::Bucket Bucket;
    structs::Object Object;

    bool operator==(const S3&) const = default;
};

// One event record (the type keeps the plural name of the notification's list).
struct Records {
    std::string EventVersion;
    std::string EventSource;
    std::string AwsRegion;
    std::string EventTime;
    std::string EventName; // carried along; the notification-level EventName decides
    structs::S3 S3;
    structs::ResponseElements ResponseElements;

    bool operator==(const Records&) const = default;
};

// The whole notification. `Records` is empty (no value) when the input lacked the list or gave
// null, which encodes as null; an empty list encodes as [].
struct MinioParam {
    std::string EventName;
    std::string Key;
    std::optional<std::vector<structs::Records>> Records;

    bool operator==(const MinioParam&) const = default;
};

} // namespace structs
