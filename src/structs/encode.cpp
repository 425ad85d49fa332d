/*
 * Turns a decoded notification into JSON text by walking the structure from the top:
 * EncodeMinioParam opens the outer object and the record list, and a file-local write overload for
 * each nested type adds one complete object to the same Writer. The caller writes the key before
 * calling an overload, so an overload must produce exactly one value. Keys appear in the order of
 * the calls, which makes the statement order part of the output format.
 */
#include "structs/encode.h"

#include "platform/json_writer/writer.h"

namespace structs {

namespace {

using platform::json::Writer;

void write(Writer& w, const UserMetadata& m) {
    w.begin_object();
    w.key("X-Amz-Meta-Baby-Id").string(m.XAmzMetaBabyId);
    w.key("X-Amz-Meta-Group-Company-Id").string(m.XAmzMetaGroupCompanyId);
    w.key("X-Amz-Meta-Photo-Date").string(m.XAmzMetaPhotoDate);
    w.key("X-Amz-Meta-Width").string(m.XAmzMetaWidth);
    w.key("X-Amz-Meta-Height").string(m.XAmzMetaHeight);
    w.key("X-Amz-Meta-Upload-Id").string(m.XAmzMetaUploadId);
    w.key("X-Amz-Meta-User-Mobile").string(m.XAmzMetaUserMobile);
    w.key("X-Amz-Meta-Staff-Id").string(m.XAmzMetaStaffId);
    w.key("X-Amz-Meta-Staff-Name").string(m.XAmzMetaStaffName);
    w.key("X-Amz-Meta-Order-Id").string(m.XAmzMetaOrderId);
    w.key("X-Amz-Meta-Fc").string(m.XAmzMetaFc);
    // The only key that can be missing from the output: without a value nothing is written, not
    // even null, while empty text fields still appear as "".
    if (m.XAmzMetaThumbhash) {
        w.key("X-Amz-Meta-Thumbhash").string(*m.XAmzMetaThumbhash);
    }
    w.end_object();
}

void write(Writer& w, const ResponseElements& r) {
    w.begin_object();
    w.key("content-length").string(r.ContentLength);
    w.key("x-amz-request-id").string(r.XAmzRequestId);
    w.key("x-minio-deployment-id").string(r.XMinioDeploymentId);
    w.key("x-minio-origin-endpoint").string(r.XMinioOriginEndpoint);
    w.end_object();
}

void write(Writer& w, const Bucket& b) {
    // Capitalised on output, although MinIO sends "name" and "arn".
    w.begin_object();
    w.key("Name").string(b.Name);
    w.key("Arn").string(b.Arn);
    w.end_object();
}

void write(Writer& w, const Object& o) {
    w.begin_object();
    w.key("key").string(o.Key);
    w.key("size").int64(o.Size);
    w.key("eTag").string(o.ETag);
    w.key("userMetadata");
    write(w, o.UserMetadata);
    w.end_object();
}

void write(Writer& w, const S3& s) {
    w.begin_object();
    w.key("s3SchemaVersion").string(s.S3SchemaVersion);
    w.key("configurationId").string(s.ConfigurationId);
    w.key("bucket");
    write(w, s.Bucket);
    w.key("object");
    write(w, s.Object);
    w.end_object();
}

void write(Writer& w, const Records& r) {
    w.begin_object();
    w.key("eventVersion").string(r.EventVersion);
    w.key("eventSource").string(r.EventSource);
    w.key("awsRegion").string(r.AwsRegion);
    w.key("eventTime").string(r.EventTime);
    w.key("eventName").string(r.EventName);
    w.key("s3");
    write(w, r.S3);
    w.key("responseElements");
    write(w, r.ResponseElements);
    w.end_object();
}

} // namespace

std::optional<std::string> EncodeMinioParam(const MinioParam& param, std::size_t max_bytes) {
    Writer w;
    w.begin_object();
    w.key("EventName").string(param.EventName);
    w.key("Key").string(param.Key);
    w.key("Records");
    if (param.Records) {
        w.begin_array();
        for (const Records& r : *param.Records) {
            write(w, r);
            // Checking after each record stops a long list at the record that crosses the limit
            // instead of building all of it first. The unfinished text is dropped with the Writer.
            if (w.str().size() > max_bytes) {
                return std::nullopt;
            }
        }
        w.end_array();
    } else {
        w.null();
    }
    w.end_object();
    // The loop check does not cover the closing brackets, a null or empty list, or a long
    // EventName or Key. Exactly max_bytes still passes: an empty notification without Records
    // takes 40 bytes, so a limit of 40 gives the text and 39 gives nothing.
    if (w.str().size() > max_bytes) {
        return std::nullopt;
    }
    return std::move(w).take();
}

std::string EncodeMinioParam(const MinioParam& param) {
    // No string can be longer than the largest std::size_t, so the limited overload always returns
    // a value here and the dereference is valid.
    return *EncodeMinioParam(param, static_cast<std::size_t>(-1));
}

} // namespace structs
