#include "core/ws/mfd_control_message_parser.h"

#include "base/message_parsing_not_implemented_exception.h"
#include "core/ws/ws_byte_order.h"

namespace qel::core::ws {

std::unique_ptr<MfdControl> MfdControlMessageParser::GetMessage(const WsRawMessage& raw) const {
    RequireDataSize(raw, kDataSize);
    auto message = std::make_unique<MfdControl>();
    message->messagecmd = raw.messagecmd;
    message->channelId = ReadU16(raw.data, 0);
    message->state = raw.data[2];
    message->value = static_cast<uint8_t>(ReadU16(raw.data, 3) / 10);
    return message;
}

std::unique_ptr<WsRawMessage> MfdControlMessageParser::GetRawMessage(const MfdControl&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetRawMessage");
}

}  // namespace qel::core::ws
