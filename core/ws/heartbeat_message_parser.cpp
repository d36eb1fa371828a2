/*
 * Writes heartbeats for the pages; reading one is refused with an exception.
 */
#include "core/ws/heartbeat_message_parser.h"

#include "base/message_parsing_not_implemented_exception.h"
#include "core/ws/ws_byte_order.h"

namespace qel::core::ws {

std::unique_ptr<Heartbeat> HeartbeatMessageParser::GetMessage(const WsRawMessage&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetMessage");
}

std::unique_ptr<WsRawMessage> HeartbeatMessageParser::GetRawMessage(const Heartbeat& message) const {
    std::unique_ptr<WsRawMessage> raw = CreateRawMessage(message);
    raw->messagecmd = message.messagecmd;
    // Only the provider form carries data, 5 bytes: the unit, then the checksum. A keep-alive
    // (command 5) leaves with its type and command alone.
    if (message.messagecmd == Heartbeat::kCmdServiceProvider) {
        raw->data.push_back(message.providerUnit);
        AppendU32(raw->data, message.configurationChecksum);
    }
    return raw;
}

}  // namespace qel::core::ws
