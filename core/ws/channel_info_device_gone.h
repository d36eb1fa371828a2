// ChannelInfoDeviceGone (type 0x22): a switching module is no longer on the bus.
#pragma once

#include "core/ws/ws_base_message.h"

#include <cstdint>

namespace qel::core::ws {

class ChannelInfoDeviceGone : public WsBaseMessage {
public:
    static constexpr uint8_t kType = 0x22;
    static constexpr uint8_t kCmdDeviceGone = 1;

    uint8_t GetType() const override { return kType; }

    uint8_t messagecmd = kCmdDeviceGone;
    uint16_t arveloId = 0;
};

}  // namespace qel::core::ws
