// Parsers of the net-list transfer messages (id 200000), one per sub-id. The setup, signal data,
// properties data and complete messages are built only; the acknowledgement is parsed only.
#pragma once

#include "base/message_parsing_not_implemented_exception.h"
#include "core/n2k/configuration/net_list_messages.h"
#include "core/n2k/proprietary_header.h"

#include <memory>
#include <vector>

namespace qel::core::n2k {

// The part the four outgoing parsers share: the header with the class's sub-id and the unit bytes,
// fast packet with priority 7, then the class's payload.
template <typename TMessage>
class NetListTransferMessageParser : public ProprietaryMessageParser<TMessage> {
public:
    NetListTransferMessageParser() : ProprietaryMessageParser<TMessage>(kNetListMessageId, TMessage::kSubId) {}

    // Not parsed: throws MessageParsingNotImplementedException.
    std::unique_ptr<TMessage> GetMessage(const CanRawMessage&) const override {
        throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetMessage");
    }

    std::unique_ptr<CanRawMessage> GetRawMessage(const TMessage& message) const override {
        std::unique_ptr<CanRawMessage> raw = CreateProprietaryRawMessage(
            message, ProprietaryHeader{kNetListMessageId, message.sourceUnit, message.destinationUnit, TMessage::kSubId});
        raw->destinationAddress = _DestinationAddress(message);
        _AppendPayload(message, raw->data);
        return raw;
    }

protected:
    virtual uint8_t _DestinationAddress(const TMessage& message) const { return message.destinationAddress; }
    virtual void _AppendPayload(const TMessage& message, std::vector<uint8_t>& data) const = 0;
};

// 22 bytes: reserved bytes, signal packet count, property count, direction, checksum.
class NetListSetupMessageParser : public NetListTransferMessageParser<NetListSetup> {
protected:
    void _AppendPayload(const NetListSetup& message, std::vector<uint8_t>& data) const override;
};

// 19 + n bytes: sequence number, entry count, record component id, then the component bytes.
class NetListSignalDataMessageParser : public NetListTransferMessageParser<NetListSignalData> {
protected:
    void _AppendPayload(const NetListSignalData& message, std::vector<uint8_t>& data) const override;
};

// 25 + n bytes: package number, entry count, record number, reserved, property count, property id,
// then the property value bytes. The record number comes before the two single bytes on the bus.
class NetListPropertiesDataMessageParser : public NetListTransferMessageParser<NetListPropertiesData> {
protected:
    void _AppendPayload(const NetListPropertiesData& message, std::vector<uint8_t>& data) const override;
};

// 22 bytes like the setup; sent to the bus address given by the destination unit byte.
class NetListCompleteMessageParser : public NetListTransferMessageParser<NetListComplete> {
protected:
    uint8_t _DestinationAddress(const NetListComplete& message) const override { return message.destinationUnit; }
    void _AppendPayload(const NetListComplete& message, std::vector<uint8_t>& data) const override;
};

class NetListAcknowledgementMessageParser : public ProprietaryMessageParser<NetListAcknowledgement> {
public:
    NetListAcknowledgementMessageParser()
        : ProprietaryMessageParser(kNetListMessageId, NetListAcknowledgement::kSubId) {}

    // Bytes 11 to 15: group function selector, package number (little-endian), acknowledgement code,
    // error count; then the error records, 9 bytes each. Throws BadRawMessageException for a frame
    // shorter than 16 + 9 x the error count.
    std::unique_ptr<NetListAcknowledgement> GetMessage(const CanRawMessage& raw) const override;
    // Never sent: logs "Not implemented!" and returns the bare raw message (no data).
    std::unique_ptr<CanRawMessage> GetRawMessage(const NetListAcknowledgement& message) const override;
};

}  // namespace qel::core::n2k
