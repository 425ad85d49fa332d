/*
 * Builds the two handlers that a queue job runs on a notification's records, one for created
 * objects and one for removed ones. Each first purges the object's cached proxy variants, then
 * does the thumbnail work, and merges the two outcomes into one.
 */
#include "service/context/record_handlers.h"

#include "service/proxy/prerender.h"
#include "service/proxy/proxy_parts.h"
#include "service/proxy/proxy_purge.h"
#include "service/thumbs/thumbnail.h"
#include "structs/event_key.h"

namespace service {

// The handlers capture copies of the path, the shared pointers and the publisher, so they stay
// usable after the caller's own references are gone.
RecordHandlers thumbnail_record_handlers(const std::string& root_path,
                                         const std::shared_ptr<ProxyParts>& parts,
                                         const std::shared_ptr<Prerender>& prerender,
                                         const PurgePublisher& purges) {
    return {
        .created =
            [parts, prerender, root_path, purges](const Settings& current,
                                                  const structs::Records& record) {
                const std::string key = structs::unescaped_key(record.S3.Object.Key);
                const auto purged =
                    purge_object(current, *parts, purges, record.S3.Bucket.Name, key);
                // Made ahead after the purge, from the new bytes.
                if (prerender) {
                    prerender->add(record.S3.Bucket.Name, key);
                }
                const auto made = ThumbImg(current, parts->gate(), root_path, record);
                // A purge that wants a retry decides the outcome; otherwise the thumbnail's own
                // outcome stands, which may be a retry too.
                return purged == RecordOutcome::retry ? purged : made;
            },
        .removed =
            [parts, purges](const Settings& current, const structs::Records& record) {
                const auto purged = purge_object(current, *parts, purges, record.S3.Bucket.Name,
                                                 structs::unescaped_key(record.S3.Object.Key));
                // Runs before `purged` is looked at, so a purge to be retried does not hold up the
                // removal.
                const auto removed = DelThumb(current, record);
                return purged == RecordOutcome::retry ? purged : removed;
            },
    };
}

} // namespace service
