// ClientControlCmdMessage (type 0x70): an order to the pages; command 1 makes a page reload itself.
#pragma once

#include "core/ws/ws_base_message.h"

#include <cstdint>

namespace qel::core::ws {

class ClientControlCmdMessage : public WsBaseMessage {
public:
    static constexpr uint8_t kType = 0x70;
    static constexpr uint8_t kCmdReload = 1;

    uint8_t GetType() const override { return kType; }

    uint8_t messagecmd = 0;
};

}  // namespace qel::core::ws
