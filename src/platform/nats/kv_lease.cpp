/*
 * Keeps a lease as one key in a JetStream bucket, relying on revision numbers so that a write
 * succeeds only if nobody has written since the revision it names. Opening connects and returns an
 * object that holds nothing yet; acquiring stores the revision of the winning write, each renewal
 * moves it forward, and release or destruction empties the value. That stored revision is the only
 * record of holding the lease, and nothing here locks it, so calls on one object must not overlap.
 */
#include "platform/nats/kv_lease.h"

#include <fmt/format.h>

#include "platform/nats/handles.h"

namespace platform::nats {

namespace {

using KvHandle = CHandle<kvStore, kvStore_Destroy>;
using EntryHandle = CHandle<kvEntry, kvEntry_Destroy>;

// Call it straight after the failing client call: the detail comes from the client's last error on
// this thread, which a later call could replace.
tl::unexpected<Error> lease_failure(std::string_view what, natsStatus s) {
    std::string text = fmt::format("{}: {}", what, natsStatus_GetText(s));
    if (const char* detail = nats_GetLastError(nullptr); detail != nullptr && *detail != '\0') {
        text += fmt::format(" ({})", detail);
    }
    return fail(ErrorKind::no_reply, text, static_cast<int>(s));
}

} // namespace

// Members are destroyed last to first, so the bucket handle goes before the JetStream context, and
// that before the connection. Keep this order.
struct KvLease::Impl {
    ConnectionHandle connection;
    JetStreamHandle js;
    KvHandle kv;
    std::string key;
    std::string owner;
    // The revision of our last write while we hold the key; 0 otherwise.
    std::uint64_t revision = 0;
};

KvLease::KvLease(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

KvLease::~KvLease() {
    // Runs while impl_ is still whole, since the release write needs the live connection.
    release();
}

Result<std::unique_ptr<KvLease>> KvLease::open(const LeaseSettings& settings) {
    auto impl = std::make_unique<Impl>();
    impl->key = settings.key;
    impl->owner = settings.owner;

    natsOptions* raw_options = nullptr;
    if (natsStatus s = natsOptions_Create(&raw_options); s != NATS_OK) {
        return lease_failure("lease options", s);
    }
    OptionsHandle options(raw_options);
    std::vector<const char*> urls;
    for (const auto& server : settings.servers) {
        // These pointers borrow from settings.servers, which must stay unchanged until the options
        // have taken the list.
        urls.push_back(server.c_str());
    }
    natsStatus s =
        natsOptions_SetServers(options.get(), urls.data(), static_cast<int>(urls.size()));
    // At most one login method is set: the credentials file wins over the token, and the token
    // over user and password.
    if (s == NATS_OK && !settings.creds_file.empty()) {
        s = natsOptions_SetUserCredentialsFromFiles(options.get(), settings.creds_file.c_str(),
                                                    nullptr);
    } else if (s == NATS_OK && !settings.token.empty()) {
        s = natsOptions_SetToken(options.get(), settings.token.c_str());
    } else if (s == NATS_OK && !settings.user.empty()) {
        s = natsOptions_SetUserInfo(options.get(), settings.user.c_str(),
                                    settings.password.c_str());
    }
    if (s == NATS_OK) {
        s = natsOptions_SetTimeout(options.get(), settings.timeout.count());
    }
    if (s == NATS_OK) {
        s = natsOptions_SetName(options.get(), "glimmerbox lease");
    }
    if (s != NATS_OK) {
        return lease_failure("lease options", s);
    }
    natsConnection* raw_connection = nullptr;
    if (s = natsConnection_Connect(&raw_connection, options.get()); s != NATS_OK) {
        return lease_failure("lease connect", s);
    }
    impl->connection.reset(raw_connection);
    jsOptions js_options;
    jsOptions_Init(&js_options);
    js_options.Wait = settings.timeout.count();
    jsCtx* raw_js = nullptr;
    if (s = natsConnection_JetStream(&raw_js, impl->connection.get(), &js_options); s != NATS_OK) {
        return lease_failure("lease JetStream", s);
    }
    impl->js.reset(raw_js);
    kvStore* raw_kv = nullptr;
    s = js_KeyValue(&raw_kv, impl->js.get(), settings.bucket.c_str());
    // Only a missing bucket is created; any other error goes to the check below. An existing
    // bucket keeps its own age limit, so settings.lease counts only here: 30000 ms becomes
    // 30000000000 ns.
    if (s == NATS_NOT_FOUND) {
        kvConfig config;
        kvConfig_Init(&config);
        config.Bucket = settings.bucket.c_str();
        config.History = 1;
        // The bucket stream's age limit, in nanoseconds as the server counts it.
        config.TTL = std::chrono::duration_cast<std::chrono::nanoseconds>(settings.lease).count();
        s = js_CreateKeyValue(&raw_kv, impl->js.get(), &config);
        if (s != NATS_OK) {
            // Another instance may have made it at the same moment.
            s = js_KeyValue(&raw_kv, impl->js.get(), settings.bucket.c_str());
        }
    }
    if (s != NATS_OK) {
        return lease_failure("lease bucket " + settings.bucket, s);
    }
    impl->kv.reset(raw_kv);
    return std::unique_ptr<KvLease>(new KvLease(std::move(impl)));
}

Result<bool> KvLease::try_acquire() {
    Impl& m = *impl_;
    const auto size = static_cast<int>(m.owner.size());
    std::uint64_t revision = 0;
    // Any failure falls through to the read, which tells a taken key from a server that can't be
    // reached.
    if (kvStore_Create(&revision, m.kv.get(), m.key.c_str(), m.owner.data(), size) == NATS_OK) {
        m.revision = revision;
        return true;
    }
    // The key is there: held, or given up (an empty value) and free to take on its revision.
    kvEntry* raw_entry = nullptr;
    natsStatus s = kvStore_Get(&raw_entry, m.kv.get(), m.key.c_str());
    if (s == NATS_NOT_FOUND) {
        return false; // aged out or removed just now; the next try takes it
    }
    if (s != NATS_OK) {
        return lease_failure("lease get", s);
    }
    EntryHandle entry(raw_entry);
    // A non-empty value means held, even when the holder is this object, so owner must never be
    // empty.
    if (kvEntry_ValueLen(entry.get()) > 0) {
        return false;
    }
    // Two instances may both read revision 7. The first update moves the key on, so the second,
    // still naming 7, fails and returns false.
    if (kvStore_Update(&revision, m.kv.get(), m.key.c_str(), m.owner.data(), size,
                       kvEntry_Revision(entry.get())) != NATS_OK) {
        return false; // someone else took it first
    }
    m.revision = revision;
    return true;
}

Status KvLease::renew() {
    Impl& m = *impl_;
    if (m.revision == 0) {
        return fail("lease renew: not held");
    }
    std::uint64_t revision = 0;
    if (natsStatus s = kvStore_Update(&revision, m.kv.get(), m.key.c_str(), m.owner.data(),
                                      static_cast<int>(m.owner.size()), m.revision);
        s != NATS_OK) {
        // Any failure, a timeout included, counts as losing the lease; the caller has to go
        // through try_acquire again.
        m.revision = 0;
        return lease_failure("lease renew", s);
    }
    m.revision = revision;
    return {};
}

void KvLease::release() {
    if (!impl_ || impl_->revision == 0) {
        return;
    }
    Impl& m = *impl_;
    std::uint64_t revision = 0;
    // An empty value on our own revision: if someone else wrote since, this fails and the key
    // stays theirs.
    (void)kvStore_Update(&revision, m.kv.get(), m.key.c_str(), "", 0, m.revision);
    // Cleared whatever the write returned, so a second release, or the destructor after it, does
    // nothing.
    m.revision = 0;
}

} // namespace platform::nats
