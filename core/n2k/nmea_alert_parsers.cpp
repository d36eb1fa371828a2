/*
 * Decodes the three received alert messages and encodes the alert response. Each decoder first
 * checks the frame against its message's minimum size, then lets DecodeHead read the common 16
 * bytes, and then reads its own body from byte 16 on. That order matters because DecodeHead
 * indexes the data without any check of its own. The directions the node does not use throw
 * MessageParsingNotImplementedException.
 */
#include "core/n2k/nmea_alert_parsers.h"

#include "base/message_parsing_not_implemented_exception.h"
#include "core/n2k/frame_fields.h"

#include <cstddef>
#include <vector>

namespace qel::core::n2k {

namespace {

// The NAME fills bytes 5 to 12, directly after the two-byte alert id.
constexpr size_t kNameOffset = 5;
constexpr size_t kBodyOffset = NmeaAlertHead::kSize;  // byte 16
// Position of the first text field's length byte, just after the language id. It is the last byte
// the 18-byte minimum of an alert text guarantees.
constexpr size_t kTextOffset = 17;

// Reads the 16 head bytes, which the caller has checked exist.
template <typename TMessage>
std::unique_ptr<TMessage> DecodeHead(const CanRawMessage& raw) {
    auto message = std::make_unique<TMessage>();
    CopyAddressing(raw, *message);
    const std::vector<uint8_t>& data = raw.data;
    // A first byte of 0x52 gives type 2 from the low half and category 5 from the high half.
    message->alertType = data[0] & 0x0F;
    message->alertCategory = static_cast<uint8_t>(data[0] >> 4);
    message->alertSystem = data[1];
    message->alertSubSystem = data[2];
    message->alertId = ReadU16(data, 3);
    for (size_t i = 0; i < message->dataSourceNetworkName.size(); ++i) {
        message->dataSourceNetworkName[i] = data[kNameOffset + i];
    }
    message->dataSourceInstance = data[13];
    message->dataSourceIndexSource = data[14];
    message->alertOccurrenceNumber = data[15];
    return message;
}

}  // namespace

std::unique_ptr<NmeaAlert> NmeaAlertMessageParser::GetMessage(const CanRawMessage& raw) const {
    // The 28-byte minimum covers index 27, the highest one read below, so no further checks are
    // needed.
    RequireFrameSize(raw, NmeaAlert::kMinimumSize, "alert");
    std::unique_ptr<NmeaAlert> message = DecodeHead<NmeaAlert>(raw);
    // For example, 0x12 has bits 1 and 4 set: the alert is marked as acknowledged and as
    // supporting acknowledgement, and the other four flags are 0. Bits 6 and 7 are ignored.
    const uint8_t flags = raw.data[kBodyOffset];
    message->temporarySilenceStatus = flags & 0x01;
    message->acknowledgeStatus = (flags >> 1) & 0x01;
    message->escalationStatus = (flags >> 2) & 0x01;
    message->temporarySilenceSupport = (flags >> 3) & 0x01;
    message->acknowledgeSupport = (flags >> 4) & 0x01;
    message->escalationSupport = (flags >> 5) & 0x01;
    message->triggerConditionThresholdStatus = raw.data[25];
    message->alertPriority = raw.data[26];
    message->alertState = raw.data[27];
    return message;
}

std::unique_ptr<CanRawMessage> NmeaAlertMessageParser::GetRawMessage(const NmeaAlert&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetRawMessage");
}

std::unique_ptr<NmeaAlertText> NmeaAlertTextMessageParser::GetMessage(const CanRawMessage& raw) const {
    RequireFrameSize(raw, NmeaAlertText::kMinimumSize, "alert text");
    std::unique_ptr<NmeaAlertText> message = DecodeHead<NmeaAlertText>(raw);
    const std::vector<uint8_t>& data = raw.data;
    message->languageId = data[kBodyOffset];
    // The length counts its own byte, so adding it to the field's offset gives the start of the
    // location field.
    const size_t textLength = data[kTextOffset];
    if (textLength == 0) {
        return message;  // no texts
    }
    // Both fields must lie wholly inside the frame: a text cut short would reach the pages as a
    // field whose length byte promises more than it holds.
    const size_t locationOffset = kTextOffset + textLength;
    // Equality is refused too, because the location field's length byte must itself exist. A text
    // length of 5 puts that byte at index 22, so a frame of 22 bytes is rejected and one of 23
    // gets past this check.
    if (locationOffset >= data.size()) {
        RejectFrame(raw, "alert text", "text field runs past the end of the frame");
    }
    const size_t locationLength = data[locationOffset];
    // Here equality is fine, since the sum is one past the field's last byte. With the location
    // field at 22 and a length of 4, a frame of 26 bytes just fits. A location length of 0 also
    // passes and leaves that text empty.
    if (locationOffset + locationLength > data.size()) {
        RejectFrame(raw, "alert text", "location text field runs past the end of the frame");
    }
    // Copying relies on both checks above and on RejectFrame not returning; otherwise these
    // iterators could run past the data.
    message->alertText.assign(data.begin() + kTextOffset, data.begin() + locationOffset);
    message->alertLocationText.assign(data.begin() + locationOffset, data.begin() + locationOffset + locationLength);
    return message;
}

std::unique_ptr<CanRawMessage> NmeaAlertTextMessageParser::GetRawMessage(const NmeaAlertText&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetRawMessage");
}

std::unique_ptr<NmeaAlertConfiguration> NmeaAlertConfigurationMessageParser::GetMessage(
    const CanRawMessage& raw) const {
    RequireFrameSize(raw, NmeaAlertConfiguration::kMinimumSize, "alert configuration");
    std::unique_ptr<NmeaAlertConfiguration> message = DecodeHead<NmeaAlertConfiguration>(raw);
    const std::vector<uint8_t>& data = raw.data;
    message->alertControl = data[kBodyOffset] & 0x03;
    message->secondControl = (data[kBodyOffset] >> 2) & 0x03;
    // All three values or none: a 20-byte frame keeps them at zero rather than having other
    // senders' shorter fields read as part of a 32-bit value.
    if (data.size() >= NmeaAlertConfiguration::kSizeWithValues) {
        message->value1 = ReadU32(data, 17);
        message->value2 = ReadU32(data, 21);
        message->value3 = ReadU32(data, 25);
    }
    return message;
}

std::unique_ptr<CanRawMessage> NmeaAlertConfigurationMessageParser::GetRawMessage(
    const NmeaAlertConfiguration&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetRawMessage");
}

std::unique_ptr<NmeaAlertResponse> NmeaAlertResponseMessageParser::GetMessage(const CanRawMessage&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetMessage");
}

// The fields are appended strictly in wire order, so moving a line shifts everything after it. The
// head takes 16 bytes, the answering node's NAME 8 and the command 1, which makes the 25 bytes
// reserved. Destination, transfer method and priority are fixed here, whatever the message holds.
std::unique_ptr<CanRawMessage> NmeaAlertResponseMessageParser::GetRawMessage(const NmeaAlertResponse& message) const {
    std::unique_ptr<CanRawMessage> raw = CreateRawMessage(message);
    raw->destinationAddress = CanRawMessage::kGlobalAddress;
    raw->transferMethod = CanRawMessage::kFastPacket;
    raw->priority = NmeaAlertResponse::kPriority;
    std::vector<uint8_t>& data = raw->data;
    data.reserve(NmeaAlertResponse::kSize);
    data.push_back(message.typeAndCategory);
    data.push_back(message.alertSystem);
    data.push_back(message.alertSubSystem);
    // Low byte first: alert id 0x1234 goes out as 0x34, 0x12, the order ReadU16 expects in
    // DecodeHead.
    data.push_back(static_cast<uint8_t>(message.alertId & 0xFF));
    data.push_back(static_cast<uint8_t>(message.alertId >> 8));
    data.insert(data.end(), message.dataSourceNetworkName.begin(), message.dataSourceNetworkName.end());
    data.push_back(message.dataSourceInstance);
    data.push_back(message.dataSourceIndexSource);
    data.push_back(message.alertOccurrenceNumber);
    data.insert(data.end(), message.acknowledgeSourceName.begin(), message.acknowledgeSourceName.end());
    // The mask keeps the upper four bits of the last byte at zero, so a command value above 15
    // loses its high bits: 0x12 would be sent as 0x02.
    data.push_back(message.responseCommand & 0x0F);
    return raw;
}

}  // namespace qel::core::n2k
