// ChannelCmd (type 0x21): a page's command on one channel of a switching module.
#pragma once

#include "core/ws/ws_base_message.h"

#include <cstdint>

namespace qel::core::ws {

class ChannelCmd : public WsBaseMessage {
public:
    static constexpr uint8_t kType = 0x21;
    static constexpr uint8_t kCmdFuseReset = 1;

    uint8_t GetType() const override { return kType; }

    uint8_t messagecmd = 0;
    uint8_t unitNumber = 0;
    uint8_t channelNumber = 0;
};

}  // namespace qel::core::ws
