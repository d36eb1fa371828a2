// NmeaDataItemsMatchTable (type 0x52, command 0): known to the protocol, but neither read nor
// written by the daemon.
#pragma once

#include "core/ws/ws_base_message.h"

#include <cstdint>

namespace qel::core::ws {

class NmeaDataItemsMatchTable : public WsBaseMessage {
public:
    static constexpr uint8_t kType = 0x52;
    static constexpr uint8_t kCmd = 0;

    uint8_t GetType() const override { return kType; }
};

}  // namespace qel::core::ws
