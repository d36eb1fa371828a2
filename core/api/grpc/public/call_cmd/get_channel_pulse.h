// GetChannelPulse: the current status of one channel of this type.
#pragma once

#include "core/api/grpc/public/call_cmd/get_channel_status.h"

namespace qel::core::api::call_cmd {

using GetChannelPulse = GetChannelStatus<protocol::qel::api::v1::ChannelStatusUpdatePulse, protocol::qel::api::v1::CHANNEL_TYPE_PULSE>;

}  // namespace qel::core::api::call_cmd
