/*
 * Keeps a channel's cached status and its three flags in step as reports arrive, are cleared or go
 * out of date.
 */
#include "core/mfd_channel.h"

#include "base/gateway/channel_kinds.h"

namespace qel::core {

void MfdChannel::Update(uint8_t channelKind, const std::array<uint8_t, 10>& statusBytes, uint32_t statusValue) {
    type = channelKind;
    status = statusBytes;
    value = statusValue;
    statusValid = true;
    inConfiguration = true;
    statusCurrent = true;
}

void MfdChannel::ClearStatus() {
    value = 0;
    status.fill(0);
    statusValid = false;
    inConfiguration = false;
    statusCurrent = false;
}

void MfdChannel::SetUnavailable() {
    // OR keeps the other state bits, and both copies of the state byte change together;
    // statusValid stays as it was.
    value |= base::gateway::messages::kChannelStateUnavailable;
    status[0] |= base::gateway::messages::kChannelStateUnavailable;
    statusCurrent = false;
}

}  // namespace qel::core
