// GetChannelDimmer: the current status of one channel of this type.
#pragma once

#include "core/api/grpc/public/call_cmd/get_channel_status.h"

namespace qel::core::api::call_cmd {

using GetChannelDimmer = GetChannelStatus<protocol::qel::api::v1::ChannelStatusUpdateDimmer, protocol::qel::api::v1::CHANNEL_TYPE_DIMMER>;

}  // namespace qel::core::api::call_cmd
