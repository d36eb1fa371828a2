// MfdControl (type 0x11): a user's operation of a switching channel on a page.
#pragma once

#include "core/ws/ws_base_message.h"

#include <cstdint>

namespace qel::core::ws {

class MfdControl : public WsBaseMessage {
public:
    static constexpr uint8_t kType = 0x11;

    uint8_t GetType() const override { return kType; }

    // The channel kind the page operates (0 pulse, 1 momentary, 3 dimmer).
    uint8_t messagecmd = 0;
    uint16_t channelId = 0;
    uint8_t state = 0;
    // Percent: the page's tenths of a percent divided by 10, cut to 8 bits.
    uint8_t value = 0;
};

}  // namespace qel::core::ws
