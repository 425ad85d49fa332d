#pragma once

// Removing the proxy cache's files of an object that went from its bucket (`proxy_purge`), and
// of request paths named by the operator.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "service/proxy/proxy_variants.h"
#include "service/record_outcome.h"

namespace service {

struct Settings;
class ProxyParts;

// Where a purge goes for the other instances (the purge stream): whether it is on now, and the
// publishing of the purge of `files` (paths under the cache root; `label` names them in the log
// lines), which logs its failures. Empty functions: purges stay local.
struct PurgePublisher {
    std::function<bool()> on;
    std::function<platform::Status(std::string_view label, const std::vector<std::string>& files)>
        publish;

    bool publishing() const { return on && publish && on(); }
};

// The upstream URL that the proxy fetches object `key` (unescaped) of `bucket` from: the domain,
// the prefix with a "/" behind it unless it has one, then bucket and key, escaped as a request
// path for them is (escape_path): the cache names a request by that path.
std::string object_upstream_url(std::string_view domain, std::string_view prefix,
                                std::string_view bucket, std::string_view key);

// With proxy_purge on: removes from the caches of `parts` (and the shared one) the cache files of
// every variant of `key` (unescaped) of `bucket` (see proxy_variant_files), logging how many went,
// for a removal and for a creation (which may have replaced older bytes under the key). With the
// purge stream on, the purge is also published for every instance; `retry` when that failed, so
// that the notification comes again. Off: nothing.
RecordOutcome purge_object(const Settings& settings, ProxyParts& parts,
                           const PurgePublisher& publisher, std::string_view bucket,
                           std::string_view key);

// The purge of `files` (paths under the cache root) named by the operator: removed here and
// from the shared cache, and published for every instance when the purge stream is on. Gives how
// many files went here, or the publishing error.
platform::Result<std::size_t> purge_files(ProxyParts& parts, const PurgePublisher& publisher,
                                          std::string_view label,
                                          const std::vector<std::string>& files);

} // namespace service
