/*
 * Encodes the notice that a module has gone as a command and a single data byte; decoding throws.
 */
#include "core/ws/channel_info_device_gone_message_parser.h"

#include "base/message_parsing_not_implemented_exception.h"

namespace qel::core::ws {

std::unique_ptr<ChannelInfoDeviceGone> ChannelInfoDeviceGoneMessageParser::GetMessage(const WsRawMessage&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetMessage");
}

std::unique_ptr<WsRawMessage> ChannelInfoDeviceGoneMessageParser::GetRawMessage(
    const ChannelInfoDeviceGone& message) const {
    std::unique_ptr<WsRawMessage> raw = CreateRawMessage(message);
    raw->messagecmd = message.messagecmd;
    // The id field has 16 bits but one byte is sent: 0x0105 goes out as 5.
    raw->data.push_back(static_cast<uint8_t>(message.arveloId & 0xFF));
    return raw;
}

}  // namespace qel::core::ws
