// Parser of ClientControlCmdMessage (0x70), both directions: the command only, no data.
#pragma once

#include "base/base_message_parser.h"
#include "core/ws/client_control_cmd_message.h"
#include "core/ws/ws_raw_message.h"

namespace qel::core::ws {

class ClientControlCmdMessageParser : public base::BaseMessageParser<ClientControlCmdMessage, WsRawMessage> {
public:
    // The interface's PGN slot holds the websocket message type here, 0x70 widened to 32 bits.
    uint32_t GetPgn() const override { return ClientControlCmdMessage::kType; }
    bool CanParse(const WsRawMessage&) const override { return true; }
    // Keeps whatever command value arrives, not just kCmdReload, so a caller must compare
    // messagecmd itself before acting on it.
    std::unique_ptr<ClientControlCmdMessage> GetMessage(const WsRawMessage& raw) const override;
    std::unique_ptr<WsRawMessage> GetRawMessage(const ClientControlCmdMessage& message) const override;
};

}  // namespace qel::core::ws
