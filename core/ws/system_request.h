// SystemRequest (type 0x31): a page asks for something about the unit; command 1 asks for QelInfo.
#pragma once

#include "core/ws/ws_base_message.h"

#include <cstdint>

namespace qel::core::ws {

class SystemRequest : public WsBaseMessage {
public:
    static constexpr uint8_t kType = 0x31;
    static constexpr uint8_t kCmdQelInfo = 1;

    uint8_t GetType() const override { return kType; }

    uint8_t messagecmd = 0;
};

}  // namespace qel::core::ws
