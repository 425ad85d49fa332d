/*
 * Builds the webhook's JSON reply in one pass; bytes, unlike string, writes Data as base64.
 */
#include "structs/return.h"

#include "platform/json_writer/writer.h"

namespace structs {

std::string EncodeReturn(const Return& reply) {
    platform::json::Writer w;
    w.begin_object();
    w.key("Code").int64(reply.Code);
    w.key("Msg").string(reply.Msg);
    w.key("Data").bytes(reply.Data);
    w.end_object();
    return std::move(w).take();
}

} // namespace structs
