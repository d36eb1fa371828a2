/*
 * Decodes a page's channel command, taking the command from the raw message's own field and the
 * rest from its data; encoding throws.
 */
#include "core/ws/channel_cmd_message_parser.h"

#include "base/message_parsing_not_implemented_exception.h"
#include "core/ws/ws_byte_order.h"

namespace qel::core::ws {

std::unique_ptr<ChannelCmd> ChannelCmdMessageParser::GetMessage(const WsRawMessage& raw) const {
    // Must precede the indexed reads below, which need both bytes to exist.
    RequireDataSize(raw, kDataSize);
    auto message = std::make_unique<ChannelCmd>();
    message->messagecmd = raw.messagecmd;
    message->unitNumber = raw.data[0];
    message->channelNumber = raw.data[1];
    return message;
}

std::unique_ptr<WsRawMessage> ChannelCmdMessageParser::GetRawMessage(const ChannelCmd&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetRawMessage");
}

}  // namespace qel::core::ws
