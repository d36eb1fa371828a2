#include "core/n2k/iso_transport_protocol_parser.h"

#include "base/bad_raw_message_exception.h"

#include <algorithm>

namespace qel::core::n2k {

namespace iso_transport_detail {

void RequireFullFrame(const CanRawMessage& raw) {
    if (raw.data.size() < kFrameSize) {
        throw base::BadRawMessageException();
    }
}

uint32_t DecodePgn(const CanRawMessage& raw) {
    return static_cast<uint32_t>(raw.data[5]) | static_cast<uint32_t>(raw.data[6]) << 8 |
           static_cast<uint32_t>(raw.data[7] & 0x1F) << 16;
}

void DecodeFields(const CanRawMessage& raw, IsoTransportProtocolSizedConnectionManagement& message) {
    message.totalMessageSize = static_cast<uint16_t>(raw.data[1] | raw.data[2] << 8);
    message.totalPackets = raw.data[3];
}

void DecodeFields(const CanRawMessage& raw, IsoTransportProtocolConnectionManagementRTS& message) {
    DecodeFields(raw, static_cast<IsoTransportProtocolSizedConnectionManagement&>(message));
    message.maxPacketsPerClearToSend = raw.data[4];
}

void DecodeFields(const CanRawMessage& raw, IsoTransportProtocolConnectionManagementCTS& message) {
    message.numberOfPackets = raw.data[1];
    message.nextPacketNumber = raw.data[2];
}

void DecodeFields(const CanRawMessage&, IsoTransportProtocolConnectionManagementAbort&) {}

std::unique_ptr<CanRawMessage> StartFrame(const IsoTransportProtocolConnectionManagement& message,
                                          uint8_t controlByte) {
    std::unique_ptr<CanRawMessage> raw = CreateRawMessage(message);
    raw->priority = kPriority;
    raw->data = {controlByte,
                 0xFF,
                 0xFF,
                 0xFF,
                 0xFF,
                 static_cast<uint8_t>(message.pgn & 0xFF),
                 static_cast<uint8_t>((message.pgn >> 8) & 0xFF),
                 static_cast<uint8_t>((message.pgn >> 16) & 0xFF)};
    return raw;
}

void EncodeFields(const IsoTransportProtocolSizedConnectionManagement& message, CanRawMessage& raw) {
    raw.data[1] = static_cast<uint8_t>(message.totalMessageSize & 0xFF);
    raw.data[2] = static_cast<uint8_t>(message.totalMessageSize >> 8);
    raw.data[3] = message.totalPackets;
}

void EncodeFields(const IsoTransportProtocolConnectionManagementRTS& message, CanRawMessage& raw) {
    EncodeFields(static_cast<const IsoTransportProtocolSizedConnectionManagement&>(message), raw);
    raw.data[4] = message.maxPacketsPerClearToSend;
}

void EncodeFields(const IsoTransportProtocolConnectionManagementCTS& message, CanRawMessage& raw) {
    raw.data[1] = message.numberOfPackets;
    raw.data[2] = message.nextPacketNumber;
}

void EncodeFields(const IsoTransportProtocolConnectionManagementAbort& message, CanRawMessage& raw) {
    raw.data[1] = message.reason;
}

}  // namespace iso_transport_detail

std::unique_ptr<IsoTransportProtocolDataTransfer> IsoTransportProtocolDataTransferParser::GetMessage(
    const CanRawMessage& raw) const {
    if (raw.data.empty()) {
        throw base::BadRawMessageException();
    }
    auto message = std::make_unique<IsoTransportProtocolDataTransfer>();
    CopyAddressing(raw, *message);
    message->sequenceNumber = raw.data[0];
    const size_t count = std::min(raw.data.size() - 1, IsoTransportProtocolDataTransfer::kDataBytes);
    std::copy_n(raw.data.begin() + 1, count, message->data.begin());
    return message;
}

std::unique_ptr<CanRawMessage> IsoTransportProtocolDataTransferParser::GetRawMessage(
    const IsoTransportProtocolDataTransfer& message) const {
    std::unique_ptr<CanRawMessage> raw = CreateRawMessage(message);
    raw->priority = iso_transport_detail::kPriority;
    raw->data.reserve(iso_transport_detail::kFrameSize);
    raw->data.push_back(message.sequenceNumber);
    raw->data.insert(raw->data.end(), message.data.begin(), message.data.end());
    return raw;
}

}  // namespace qel::core::n2k
