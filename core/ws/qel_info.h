// QelInfo (type 0x30, command 1): facts about the unit, the answer to a page's system request.
#pragma once

#include "core/ws/ws_base_message.h"

#include <cstdint>

namespace qel::core::ws {

class QelInfo : public WsBaseMessage {
public:
    static constexpr uint8_t kType = 0x30;
    static constexpr uint8_t kCmd = 1;

    uint8_t GetType() const override { return kType; }

    uint32_t productVersion = 0;
    uint32_t serialNumber = 0;
    // The unit's own bus address.
    uint8_t sourceAddress = 0;
    // Not filled by any sender; sent as zero.
    uint32_t reserved32 = 0;
    uint8_t reserved8 = 0;
};

}  // namespace qel::core::ws
