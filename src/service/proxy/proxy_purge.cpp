#include "service/proxy/proxy_purge.h"

#include "platform/core/text.h"
#include "platform/http_client/url_text.h"
#include "platform/log/logger.h"
#include "service/cache/cache_store.h"
#include "service/proxy/proxy_parts.h"
#include "service/proxy/shared_cache.h"
#include "service/settings.h"

namespace service {

namespace {

// The shared copies of cache files `files`; nothing to do when the shared cache is off.
platform::Status remove_shared(ProxyParts& parts, const std::vector<std::string>& files) {
    SharedCache* shared = parts.shared_cache();
    return shared == nullptr ? platform::Status{} : shared->remove(files);
}

} // namespace

std::string object_upstream_url(std::string_view domain, std::string_view prefix,
                                std::string_view bucket, std::string_view key) {
    std::string url(domain);
    url += prefix;
    if (!prefix.empty() && !prefix.ends_with('/')) {
        url += '/';
    }
    // Spelled as the cache key of a request for the object is: the request's path, its bytes
    // that a path cannot hold escaped.
    url += platform::http_client::escape_path(bucket, platform::http_client::PathText::plain);
    url += '/';
    url += platform::http_client::escape_path(key, platform::http_client::PathText::plain);
    return url;
}

RecordOutcome purge_object(const Settings& settings, ProxyParts& parts,
                           const PurgePublisher& publisher, std::string_view bucket,
                           std::string_view key) {
    if (!settings.proxy_purge) {
        return RecordOutcome::done;
    }
    const std::string& prefix = settings.proxy_prefix;
    if (prefix.empty()) {
        return RecordOutcome::done; // the proxy is off: it cached nothing
    }
    const std::string url = object_upstream_url(settings.proxy_domain, prefix, bucket, key);
    const auto files =
        proxy_variant_files(url, settings.proxy_action_field_name, settings.proxy_variants);
    const std::size_t removed = parts.store().remove(files);
    if (removed > 0) {
        LOG_INFO("Purged {} proxy cache files of {}/{}", removed,
                 platform::log::outside_text(bucket), platform::log::outside_text(key));
    }
    // The shared copies go before the other instances hear of the purge: a miss there must
    // not find the old picture in the bucket.
    if (!remove_shared(parts, files)) {
        return RecordOutcome::retry;
    }
    if (publisher.publishing()) {
        std::string label(bucket);
        label += '/';
        label += key;
        if (!publisher.publish(label, files)) {
            return RecordOutcome::retry; // the other instances have not heard of it yet
        }
    }
    return RecordOutcome::done;
}

platform::Result<std::size_t> purge_files(ProxyParts& parts, const PurgePublisher& publisher,
                                          std::string_view label,
                                          const std::vector<std::string>& files) {
    const std::size_t removed = parts.store().remove(files);
    if (auto shared = remove_shared(parts, files); !shared) {
        return tl::unexpected(shared.error());
    }
    if (publisher.publishing()) {
        if (auto published = publisher.publish(label, files); !published) {
            return tl::unexpected(published.error());
        }
    }
    return removed;
}

} // namespace service
