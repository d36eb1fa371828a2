/*
 * Encodes one channel's status for the pages as a command and twelve data bytes; decoding throws.
 */
#include "core/ws/channel_info_message_parser.h"

#include "base/message_parsing_not_implemented_exception.h"

namespace qel::core::ws {

std::unique_ptr<ChannelInfo> ChannelInfoMessageParser::GetMessage(const WsRawMessage&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetMessage");
}

std::unique_ptr<WsRawMessage> ChannelInfoMessageParser::GetRawMessage(const ChannelInfo& message) const {
    std::unique_ptr<WsRawMessage> raw = CreateRawMessage(message);
    raw->messagecmd = message.recordKind;
    // Two number bytes plus ten status bytes make 12, so the appends below need no further
    // allocation. Their order is the wire layout.
    raw->data.reserve(2 + ChannelInfo::kStatusSize);
    raw->data.push_back(static_cast<uint8_t>(message.arveloId & 0xFF));
    raw->data.push_back(static_cast<uint8_t>(message.channelNumber & 0xFF));
    raw->data.insert(raw->data.end(), message.status.begin(), message.status.end());
    return raw;
}

}  // namespace qel::core::ws
