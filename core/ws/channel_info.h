// ChannelInfo (type 0x20): the input/output status of one channel of a switching module, as the
// module last reported it.
#pragma once

#include "core/ws/ws_base_message.h"

#include <array>
#include <cstdint>

namespace qel::core::ws {

class ChannelInfo : public WsBaseMessage {
public:
    static constexpr uint8_t kType = 0x20;
    static constexpr size_t kStatusSize = 10;

    uint8_t GetType() const override { return kType; }

    // The kind of the module's status record; sent as the command.
    uint8_t recordKind = 0;
    uint16_t arveloId = 0;
    uint16_t channelNumber = 0;
    std::array<uint8_t, kStatusSize> status{};
};

}  // namespace qel::core::ws
