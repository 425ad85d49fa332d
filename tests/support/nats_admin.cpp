/*
 * Opens one connection to a NATS server and a JetStream context on it, and makes its stream calls
 * through that context. A failure to connect is thrown from the constructor, while the stream
 * methods report theirs as false or nothing.
 */
#include "support/nats_admin.h"

#include <stdexcept>

#include <nats/nats.h>

#include "platform/core/c_handle.h"

namespace testsupport {

// Members are destroyed in reverse order, so the context goes before the connection it was made
// from.
struct NatsAdmin::Impl {
    platform::CHandle<natsConnection, natsConnection_Destroy> connection;
    platform::CHandle<jsCtx, jsCtx_Destroy> js;
};

NatsAdmin::NatsAdmin(const std::string& url) : impl_(std::make_unique<Impl>()) {
    natsConnection* connection = nullptr;
    if (natsStatus s = natsConnection_ConnectTo(&connection, url.c_str()); s != NATS_OK) {
        natsConnection_Destroy(connection);
        throw std::runtime_error(std::string("NATS admin connection: ") + natsStatus_GetText(s));
    }
    // Owned from here on, so the throw below still frees the connection.
    impl_->connection.reset(connection);
    jsCtx* js = nullptr;
    if (natsStatus s = natsConnection_JetStream(&js, connection, nullptr); s != NATS_OK) {
        throw std::runtime_error(std::string("NATS admin JetStream: ") + natsStatus_GetText(s));
    }
    impl_->js.reset(js);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
NatsAdmin::~NatsAdmin() = default;

bool NatsAdmin::create_stream(const std::string& name, const std::string& subject,
                              std::string* error) {
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    // The config only borrows these pointers; `name`, `subject` and the array outlive the call
    // that reads them.
    config.Name = name.c_str();
    const char* subjects[] = {subject.c_str()};
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.Storage = js_FileStorage;
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus s = js_AddStream(&info, impl_->js.get(), &config, nullptr, &code);
    jsStreamInfo_Destroy(info);
    if (s != NATS_OK && error != nullptr) {
        *error = nats_GetLastError(nullptr) != nullptr ? nats_GetLastError(nullptr) : "";
    }
    return s == NATS_OK;
}

bool NatsAdmin::delete_stream(const std::string& name) {
    return js_DeleteStream(impl_->js.get(), name.c_str(), nullptr, nullptr) == NATS_OK;
}

std::optional<NatsAdmin::StreamState> NatsAdmin::stream(const std::string& name) {
    jsStreamInfo* raw = nullptr;
    if (js_GetStreamInfo(&raw, impl_->js.get(), name.c_str(), nullptr, nullptr) != NATS_OK) {
        jsStreamInfo_Destroy(raw);
        return std::nullopt;
    }
    // Frees the info on return, so the state takes copies of its numbers.
    platform::CHandle<jsStreamInfo, jsStreamInfo_Destroy> info(raw);
    StreamState state;
    state.replicas = info->Config != nullptr ? info->Config->Replicas : 0;
    // A server outside a cluster gives no cluster part, which reads as 0 peers.
    state.peers = info->Cluster != nullptr ? info->Cluster->ReplicasLen : 0;
    state.messages = info->State.Msgs;
    return state;
}

} // namespace testsupport
