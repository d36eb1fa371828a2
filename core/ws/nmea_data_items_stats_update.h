// NmeaDataItemsStatsUpdate (type 0x52, command 1): the value of one data item, sent to the pages
// subscribed to the item.
#pragma once

#include "core/ws/ws_base_message.h"

#include <cstdint>

namespace qel::core::ws {

class NmeaDataItemsStatsUpdate : public WsBaseMessage {
public:
    static constexpr uint8_t kType = 0x52;
    static constexpr uint8_t kCmd = 1;
    // Values of status.
    static constexpr uint8_t kStatusValue = 0;
    static constexpr uint8_t kStatusStale = 0x80;

    uint8_t GetType() const override { return kType; }

    uint16_t itemId = 0;
    uint16_t format = 0;
    uint32_t value = 0;
    uint8_t status = kStatusValue;
};

}  // namespace qel::core::ws
