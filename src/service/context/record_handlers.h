#pragma once

// What a job does with the records of a notification, for the service run.

#include <memory>
#include <string>

#include "platform/image/work_gate.h"
#include "service/intake/queue.h"
#include "service/proxy/proxy_purge.h"

namespace service {

class CacheStore;
class Prerender;

// A created object: its cached proxy variants go from `cache` (the new bytes may replace older
// ones under the key) and, through `purges`, from the other instances' caches, the variants to
// make ahead are queued, then its thumbnail is made under `root_path`. A removed object: its
// cached variants and its thumbnail go. The thumbnail work is done even when the purge must come
// again; the outcome is `retry` when either asks for it. `gate` admits the picture work;
// `prerender` (none when off) makes the variants ahead.
RecordHandlers thumbnail_record_handlers(const std::string& root_path,
                                         const std::shared_ptr<CacheStore>& cache,
                                         const std::shared_ptr<platform::image::WorkGate>& gate,
                                         const std::shared_ptr<Prerender>& prerender,
                                         const PurgePublisher& purges);

} // namespace service
