#include "core/ws/mfd_control_message_parser.h"

#include "base/gateway/channel_kinds.h"
#include "base/message_parsing_not_implemented_exception.h"
#include "core/ws/ws_byte_order.h"

#include <easylogging++.h>

namespace qel::core::ws {

// The size check must precede the reads, which reach index 4. Exactly 1000 tenths still passes for
// a dimmer; 1001 is refused.
std::unique_ptr<MfdControl> MfdControlMessageParser::GetMessage(const WsRawMessage& raw) const {
    RequireDataSize(raw, kDataSize);
    auto message = std::make_unique<MfdControl>();
    message->messagecmd = raw.messagecmd;
    message->channelId = ReadU16(raw.data, 0);
    message->state = raw.data[2];
    const uint16_t tenths = ReadU16(raw.data, 3);
    // A level beyond 100 % would reach the module as its low byte (1,000.0 % as 232 %): refused.
    if (raw.messagecmd == base::gateway::messages::kChannelKindDimmer && tenths > kMaxDimmerTenths) {
        // A count of zero means the line is held back for now; the frame is refused below either
        // way.
        if (const size_t times = _outOfRangeLines.Add()) {
            LOG(ERROR) << "Dimmer value of channel " << message->channelId << " must be within range 0-"
                       << kMaxDimmerTenths << " tenths of a percent, got " << tenths << " (" << times
                       << " such since the last such line)";
        }
        throw base::BadRawMessageException();
    }
    // Whole percent, rounded down: 755 tenths give 75. Other kinds are not bounded, so 3000 tenths
    // would give 300, cut to 44, but MfdControlCommand ignores the value for pulse and momentary.
    message->value = static_cast<uint8_t>(tenths / 10);
    return message;
}

std::unique_ptr<WsRawMessage> MfdControlMessageParser::GetRawMessage(const MfdControl&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetRawMessage");
}

}  // namespace qel::core::ws
