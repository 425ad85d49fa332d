#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/core/error.h"
#include "platform/core/memory_budget.h"
#include "platform/image/work_gate.h"
#include "service/proxy/single_flight.h"

namespace service {

class CacheStore;
class SharedCache;

// A proxy reply: the bytes and where they come from.
struct Fetched {
    std::string bytes;
    // Whether the bytes are a picture the proxy made (or its cache file), in the format asked
    // for; false when the upstream bytes are passed through.
    bool made = false;
    // The bytes' share of the proxy's memory, to be held until they have been sent.
    platform::MemoryCharge charge{};
};

// Concurrent misses of one cache entry fetch and decode once; the result is shared by pointer
// and copied only for a caller that waited for it.
using ProxyFlights = SingleFlight<std::shared_ptr<platform::Result<Fetched>>>;

// What the image proxy's requests and its work made ahead share within one service run: the
// cache, the admission to picture work (shared with thumbnails and enrichment), the memory for
// upstream bodies (proxy_memory_mb), the misses under way and the shared cache when one is set. The
// service context makes it and shares it with whatever may outlive the context by a little at a
// stop (work made ahead).
class ProxyParts {
public:
    ProxyParts(std::shared_ptr<CacheStore> store, std::shared_ptr<platform::image::WorkGate> gate,
               std::size_t memory_bytes)
        : store_(std::move(store)), gate_(std::move(gate)), memory_(memory_bytes) {}
    ProxyParts(const ProxyParts&) = delete;
    ProxyParts& operator=(const ProxyParts&) = delete;

    CacheStore& store() const { return *store_; }
    platform::image::WorkGate& gate() const { return *gate_; }
    // Upstream bodies held at once, from their fetch until their reply has been written: a
    // reply that does not fit is refused, not taken.
    platform::MemoryBudget& memory() { return memory_; }
    ProxyFlights& flights() { return flights_; }
    // The second cache level in a bucket (proxy_shared_cache); null when off. Set at start,
    // before requests and jobs come.
    SharedCache* shared_cache() const { return shared_.get(); }
    void set_shared_cache(std::shared_ptr<SharedCache> shared) { shared_ = std::move(shared); }

private:
    const std::shared_ptr<CacheStore> store_;
    const std::shared_ptr<platform::image::WorkGate> gate_;
    platform::MemoryBudget memory_;
    ProxyFlights flights_;
    std::shared_ptr<SharedCache> shared_;
};

} // namespace service
