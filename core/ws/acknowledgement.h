// Acknowledgement (type 0x80): a page's answer to the keep-alive heartbeat. It has no members; the
// command reads the frame's command and client itself.
#pragma once

#include "core/ws/ws_base_message.h"

#include <cstdint>

namespace qel::core::ws {

class Acknowledgement : public WsBaseMessage {
public:
    static constexpr uint8_t kType = 0x80;
    static constexpr uint8_t kCmdKeepAlive = 0;

    uint8_t GetType() const override { return kType; }
};

}  // namespace qel::core::ws
