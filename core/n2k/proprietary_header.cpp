#include "core/n2k/proprietary_header.h"

#include "base/bad_raw_message_exception.h"

namespace qel::core::n2k {

namespace {

uint32_t ReadMessageId(const std::vector<uint8_t>& data) {
    return static_cast<uint32_t>(data[kMessageIdOffset]) | static_cast<uint32_t>(data[kMessageIdOffset + 1]) << 8 |
           static_cast<uint32_t>(data[kMessageIdOffset + 2]) << 16;
}

}  // namespace

bool IsProprietaryFrame(const CanRawMessage& raw, uint32_t messageId, std::optional<uint8_t> subId) {
    const std::vector<uint8_t>& data = raw.data;
    if (data.size() < kProprietaryHeaderSize) {
        return false;
    }
    const uint16_t word = static_cast<uint16_t>(data[0] | data[1] << 8);
    if (word != kManufacturerWord || ReadMessageId(data) != (messageId & 0xFFFFFF)) {
        return false;
    }
    return !subId || data[kSubIdOffset] == *subId;
}

ProprietaryHeader ReadProprietaryHeader(const CanRawMessage& raw) {
    if (raw.data.size() < kProprietaryHeaderSize) {
        throw base::BadRawMessageException();
    }
    ProprietaryHeader header;
    header.messageId = ReadMessageId(raw.data);
    header.sourceUnit = raw.data[kSourceUnitOffset];
    header.destinationUnit = raw.data[kDestinationUnitOffset];
    header.subId = raw.data[kSubIdOffset];
    return header;
}

void AppendProprietaryHeader(std::vector<uint8_t>& data, const ProprietaryHeader& header) {
    data.insert(data.end(), {
                                static_cast<uint8_t>(kManufacturerWord & 0xFF),
                                static_cast<uint8_t>(kManufacturerWord >> 8),
                                0xFF,
                                0xFF,
                                static_cast<uint8_t>(header.messageId & 0xFF),
                                static_cast<uint8_t>((header.messageId >> 8) & 0xFF),
                                static_cast<uint8_t>((header.messageId >> 16) & 0xFF),
                                header.sourceUnit,
                                header.destinationUnit,
                                0,
                                header.subId,
                            });
}

std::unique_ptr<CanRawMessage> CreateProprietaryRawMessage(const CanBaseMessage& message,
                                                           const ProprietaryHeader& header) {
    std::unique_ptr<CanRawMessage> raw = CreateRawMessage(message);
    raw->transferMethod = CanRawMessage::kFastPacket;
    raw->priority = 7;
    AppendProprietaryHeader(raw->data, header);
    return raw;
}

}  // namespace qel::core::n2k
