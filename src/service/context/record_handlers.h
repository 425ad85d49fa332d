#pragma once

// What a job does with the records of a notification, for the service run.

#include <memory>
#include <string>

#include "service/intake/queue.h"
#include "service/proxy/proxy_purge.h"

namespace service {

class Prerender;
class ProxyParts;

// A created object: its cached proxy variants go from the caches of `parts` (the new bytes may
// replace older ones under the key) and, through `purges`, from the other instances' caches, the
// variants to make ahead are queued, then its thumbnail is made under `root_path`, admitted by
// the gate of `parts`. A removed object: its cached variants and its thumbnail go. The thumbnail
// work is done even when the purge must come again; the outcome is `retry` when either asks for
// it. `prerender` (none when off) makes the variants ahead.
RecordHandlers thumbnail_record_handlers(const std::string& root_path,
                                         const std::shared_ptr<ProxyParts>& parts,
                                         const std::shared_ptr<Prerender>& prerender,
                                         const PurgePublisher& purges);

} // namespace service
