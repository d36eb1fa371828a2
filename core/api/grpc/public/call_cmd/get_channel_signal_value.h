// GetChannelSignalValue: the current status of one channel of this type.
#pragma once

#include "core/api/grpc/public/call_cmd/get_channel_status.h"

namespace qel::core::api::call_cmd {

using GetChannelSignalValue = GetChannelStatus<protocol::qel::api::v1::ChannelStatusUpdateSignalValue, protocol::qel::api::v1::CHANNEL_TYPE_SIGNAL_VALUE>;

}  // namespace qel::core::api::call_cmd
