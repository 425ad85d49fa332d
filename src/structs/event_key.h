#pragma once

#include <optional>
#include <string>
#include <string_view>

// Values derived from a notification that decide what the system does with it.
namespace structs {

// The event kind: the second ":"-separated piece of an event name ("ObjectCreated" for
// "s3:ObjectCreated:Put", "ObjectRemoved" for "s3:ObjectRemoved"). No value when the name has no
// colon, which differs from the empty kind of "s3::Put".
std::optional<std::string> event_kind(std::string_view event_name);

// An object key decoded by URL query-component rules: "+" is a space, %XX is that byte. A "%"
// not followed by two hex digits makes the whole result empty text.
std::string unescaped_key(std::string_view key);

// The extension of an unescaped key: from its last "." to the end, provided no "/" or "\"
// follows that dot; else empty text. Callers compare it in lower case.
std::string key_extension(std::string_view unescaped);

// Whether a lower-cased key extension names a picture the service reads: ".jpg", ".jpeg" or
// ".png". Other objects get no thumbnail (videos have their own rule) and no picture size.
bool is_picture_extension(std::string_view lower_extension);

// Whether `name` may be a bucket name and so a folder name: 3 to 63 characters of lower-case
// letters, digits, "." and "-", and no "..".
bool valid_bucket_name(std::string_view name);

} // namespace structs
