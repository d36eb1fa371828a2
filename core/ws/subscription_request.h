// SubscriptionRequest (type 0x60): what a page wants to receive. The command is the subscription
// type; types 0 and 1 carry the channel or data-item identifiers.
#pragma once

#include "core/ws/ws_base_message.h"

#include <cstdint>
#include <unordered_set>

namespace qel::core::ws {

class SubscriptionRequest : public WsBaseMessage {
public:
    static constexpr uint8_t kType = 0x60;
    static constexpr uint8_t kCmdChannels = 0;
    static constexpr uint8_t kCmdDataItems = 1;
    static constexpr uint8_t kCmdChannelInfo = 2;
    static constexpr uint8_t kCmdThird = 3;
    static constexpr uint8_t kCmdFourth = 4;

    uint8_t GetType() const override { return kType; }

    uint8_t messagecmd = 0;
    std::unordered_set<uint16_t> ids;
};

}  // namespace qel::core::ws
