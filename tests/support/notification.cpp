/*
 * Writes a one-record bucket notification as JSON text, in document order, so each object or array
 * must be closed before its parent goes on.
 */
#include "support/notification.h"

#include "platform/json_writer/writer.h"

namespace testsupport {

std::string minio_notification(const std::string& event, const std::string& bucket,
                               const std::string& escaped_key, const std::string& endpoint) {
    platform::json::Writer w;
    w.begin_object();
    w.key("EventName").string("s3:" + event);
    // The key is joined as passed, already escaped by the caller: "photos" and "a%2Fb.jpg" give
    // "photos/a%2Fb.jpg".
    w.key("Key").string(bucket + "/" + escaped_key);
    w.key("Records").begin_array().begin_object();
    w.key("eventVersion").string("2.0");
    w.key("eventSource").string("minio:s3");
    w.key("eventName").string("s3:" + event);
    w.key("s3").begin_object();
    w.key("bucket").begin_object().key("name").string(bucket).end_object();
    w.key("object").begin_object().key("key").string(escaped_key).end_object();
    w.end_object();
    w.key("responseElements").begin_object();
    w.key("x-minio-origin-endpoint").string(endpoint);
    w.end_object();
    w.end_object().end_array();
    w.end_object();
    // Taking the text consumes the writer.
    return std::move(w).take();
}

} // namespace testsupport
