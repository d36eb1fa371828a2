/*
 * Carries an order in the command field alone, so both directions copy that one byte. Decoding
 * never looks at the data, so a message without any is accepted.
 */
#include "core/ws/client_control_cmd_message_parser.h"

namespace qel::core::ws {

std::unique_ptr<ClientControlCmdMessage> ClientControlCmdMessageParser::GetMessage(const WsRawMessage& raw) const {
    auto message = std::make_unique<ClientControlCmdMessage>();
    message->messagecmd = raw.messagecmd;
    return message;
}

std::unique_ptr<WsRawMessage> ClientControlCmdMessageParser::GetRawMessage(
    const ClientControlCmdMessage& message) const {
    std::unique_ptr<WsRawMessage> raw = CreateRawMessage(message);
    raw->messagecmd = message.messagecmd;
    return raw;
}

}  // namespace qel::core::ws
