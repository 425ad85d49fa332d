#pragma once

// Owners of the C client's handles; only the .cpp files of this folder include it, so the C
// client's header stays out of the rest of the program.

#include <nats/nats.h>

#include "platform/core/c_handle.h"

namespace platform::nats {

using OptionsHandle = CHandle<natsOptions, natsOptions_Destroy>;
using ConnectionHandle = CHandle<natsConnection, natsConnection_Destroy>;
using JetStreamHandle = CHandle<jsCtx, jsCtx_Destroy>;
using SubscriptionHandle = CHandle<natsSubscription, natsSubscription_Destroy>;
using MsgHandle = CHandle<natsMsg, natsMsg_Destroy>;
using StreamInfoHandle = CHandle<jsStreamInfo, jsStreamInfo_Destroy>;
using ConsumerInfoHandle = CHandle<jsConsumerInfo, jsConsumerInfo_Destroy>;
using PubAckHandle = CHandle<jsPubAck, jsPubAck_Destroy>;
using MetaDataHandle = CHandle<jsMsgMetaData, jsMsgMetaData_Destroy>;

} // namespace platform::nats
