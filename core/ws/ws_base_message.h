// Base of the typed web messages. Each class names its type code and declares its own members; its
// parser (a BaseMessageParser over WsRawMessage) turns it into bytes and back.
#pragma once

#include "core/ws/ws_raw_message.h"

#include <cstdint>
#include <memory>

namespace qel::core::ws {

class WsBaseMessage {
public:
    virtual ~WsBaseMessage() = default;

    // The type code ("messagetype"); also the parser registry's key of the message.
    virtual uint8_t GetType() const = 0;

protected:
    WsBaseMessage() = default;
    WsBaseMessage(const WsBaseMessage&) = default;
    WsBaseMessage(WsBaseMessage&&) = default;
    WsBaseMessage& operator=(const WsBaseMessage&) = default;
    WsBaseMessage& operator=(WsBaseMessage&&) = default;
};

// The first step of every builder: a raw message of the message's type, command 0, null extra
// data, no data and no client.
inline std::unique_ptr<WsRawMessage> CreateRawMessage(const WsBaseMessage& message) {
    return std::make_unique<WsRawMessage>(message.GetType());
}

}  // namespace qel::core::ws
