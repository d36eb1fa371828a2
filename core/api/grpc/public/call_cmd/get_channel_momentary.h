// GetChannelMomentary: the current status of one channel of this type.
#pragma once

#include "core/api/grpc/public/call_cmd/get_channel_status.h"

namespace qel::core::api::call_cmd {

using GetChannelMomentary = GetChannelStatus<protocol::qel::api::v1::ChannelStatusUpdateMomentary, protocol::qel::api::v1::CHANNEL_TYPE_MOMENTARY>;

}  // namespace qel::core::api::call_cmd
