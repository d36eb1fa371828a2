/*
 * Writes channel status for the pages, with the command choosing the data layout; reading one is
 * refused with an exception.
 */
#include "core/ws/mfd_status_message_parser.h"

#include "base/message_parsing_not_implemented_exception.h"
#include "core/ws/ws_byte_order.h"

namespace qel::core::ws {

std::unique_ptr<MfdStatus> MfdStatusMessageParser::GetMessage(const WsRawMessage&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetMessage");
}

std::unique_ptr<WsRawMessage> MfdStatusMessageParser::GetRawMessage(const MfdStatus& message) const {
    std::unique_ptr<WsRawMessage> raw = CreateRawMessage(message);
    raw->messagecmd = message.messagecmd;
    // Only the fields of the chosen layout are sent; the others are ignored. Pulse and momentary
    // send statusFlags, while dimmer and signal value send flagByte in the same position.
    switch (message.messagecmd) {
        case MfdStatus::kCmdPulse:
        case MfdStatus::kCmdMomentary:
            AppendU16(raw->data, message.channelId);
            raw->data.push_back(message.statusFlags);
            break;
        case MfdStatus::kCmdDimmer:
            AppendU16(raw->data, message.channelId);
            raw->data.push_back(message.flagByte);
            AppendU16(raw->data, message.dimmerValue);
            break;
        case MfdStatus::kCmdSignalValue:
            AppendU16(raw->data, message.channelId);
            raw->data.push_back(message.flagByte);
            raw->data.push_back(message.auxByte);
            // The cast keeps the bit pattern of negative values: -1 goes out as 0xFFFFFFFF.
            AppendU32(raw->data, static_cast<uint32_t>(message.signalValue));
            break;
        // The message is still returned, with its command but without data or even a channel id.
        default:
            break;
    }
    return raw;
}

}  // namespace qel::core::ws
