/*
 * Builds the frame that operates one channel: the proprietary header, three fixed bytes and a
 * single entry whose layout depends on the channel kind. Parsing is refused.
 */
#include "core/n2k/arvelo_mfd_control_update_parser.h"

#include "base/gateway/channel_kinds.h"
#include "base/message_parsing_not_implemented_exception.h"

namespace qel::core::n2k {

namespace {

// Entry lengths count the length byte itself: length, two channel bytes, type and value make 5; a
// dimmer entry has one byte more.
constexpr uint8_t kSwitchEntryLength = 5;
constexpr uint8_t kDimmerEntryLength = 6;

}  // namespace

std::unique_ptr<ArveloMfdControlUpdate> ArveloMfdControlUpdateParser::GetMessage(const CanRawMessage&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetMessage");
}

std::unique_ptr<CanRawMessage> ArveloMfdControlUpdateParser::GetRawMessage(
    const ArveloMfdControlUpdate& message) const {
    std::unique_ptr<CanRawMessage> raw =
        CreateProprietaryRawMessage(message, ProprietaryHeader{ArveloMfdControlUpdate::kMessageId, message.sourceUnit,
                                                               message.destinationUnit, message.subId});
    // Replaces any destination set in the message, so the frame goes to every node.
    raw->destinationAddress = CanRawMessage::kGlobalAddress;
    // The channel id goes out low byte first: channel 300 (0x012C) becomes 0x2C 0x01.
    const uint8_t channelLow = static_cast<uint8_t>(message.channelId & 0xFF);
    const uint8_t channelHigh = static_cast<uint8_t>(message.channelId >> 8);
    raw->data.insert(raw->data.end(), {0xFF, 0xFF, 0x01});
    // A dimmer entry ignores message.value and carries the level after a zero byte. Only the low
    // byte is sent, so levels above 255 would wrap: 300 would go out as 44.
    if (message.type == base::gateway::messages::kChannelKindDimmer) {
        raw->data.insert(raw->data.end(),
                         {kDimmerEntryLength, channelLow, channelHigh, base::gateway::messages::kChannelKindDimmer, 0,
                          static_cast<uint8_t>(message.level & 0xFF)});
    } else {
        raw->data.insert(raw->data.end(), {kSwitchEntryLength, channelLow, channelHigh, message.type, message.value});
    }
    return raw;
}

}  // namespace qel::core::n2k
