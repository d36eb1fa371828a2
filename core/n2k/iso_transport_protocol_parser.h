// Parsers of the ISO transport protocol messages. The five connection-management parsers share
// PGN 60416 and each accepts only frames whose first byte is its control byte; the data-transfer
// parser accepts every frame of PGN 60160. Every parser works both ways; built frames are always
// 8 bytes, priority 6, with the message's destination and transfer method.
#pragma once

#include "base/base_message_parser.h"
#include "core/n2k/can_raw_message.h"
#include "core/n2k/iso_transport_protocol.h"

#include <cstdint>
#include <memory>

namespace qel::core::n2k {

namespace iso_transport_detail {

inline constexpr size_t kFrameSize = 8;
inline constexpr uint32_t kPriority = 6;

// Bytes 1 to 4 of a connection-management frame, by layout.
void DecodeFields(const CanRawMessage& raw, IsoTransportProtocolSizedConnectionManagement& message);
void DecodeFields(const CanRawMessage& raw, IsoTransportProtocolConnectionManagementRTS& message);
void DecodeFields(const CanRawMessage& raw, IsoTransportProtocolConnectionManagementCTS& message);
void DecodeFields(const CanRawMessage& raw, IsoTransportProtocolConnectionManagementAbort& message);
void EncodeFields(const IsoTransportProtocolSizedConnectionManagement& message, CanRawMessage& raw);
void EncodeFields(const IsoTransportProtocolConnectionManagementRTS& message, CanRawMessage& raw);
void EncodeFields(const IsoTransportProtocolConnectionManagementCTS& message, CanRawMessage& raw);
void EncodeFields(const IsoTransportProtocolConnectionManagementAbort& message, CanRawMessage& raw);

// The transported PGN of bytes 5 to 7; only the low 5 bits of byte 7 count.
uint32_t DecodePgn(const CanRawMessage& raw);
// Starts the 8-byte frame: control byte, bytes 1 to 4 0xFF, the PGN's low three bytes.
std::unique_ptr<CanRawMessage> StartFrame(const IsoTransportProtocolConnectionManagement& message,
                                          uint8_t controlByte);
// Throws BadRawMessageException for a frame shorter than 8 bytes. Bytes past the eighth are
// never read.
void RequireFullFrame(const CanRawMessage& raw);

}  // namespace iso_transport_detail

// The parser of one connection-management message class TMessage.
template <typename TMessage>
class IsoTransportConnectionManagementParser : public base::BaseMessageParser<TMessage, CanRawMessage> {
public:
    uint32_t GetPgn() const override { return kIsoTransportConnectionManagementPgn; }

    bool CanParse(const CanRawMessage& raw) const override {
        return !raw.data.empty() && raw.data[0] == TMessage::kControlByte;
    }

    std::unique_ptr<TMessage> GetMessage(const CanRawMessage& raw) const override {
        iso_transport_detail::RequireFullFrame(raw);
        auto message = std::make_unique<TMessage>();
        CopyAddressing(raw, *message);
        message->pgn = iso_transport_detail::DecodePgn(raw);
        iso_transport_detail::DecodeFields(raw, *message);
        return message;
    }

    std::unique_ptr<CanRawMessage> GetRawMessage(const TMessage& message) const override {
        std::unique_ptr<CanRawMessage> raw = iso_transport_detail::StartFrame(message, TMessage::kControlByte);
        iso_transport_detail::EncodeFields(message, *raw);
        return raw;
    }
};

class IsoTransportProtocolConnectionManagementRTSParser final
    : public IsoTransportConnectionManagementParser<IsoTransportProtocolConnectionManagementRTS> {};
class IsoTransportProtocolConnectionManagementCTSParser final
    : public IsoTransportConnectionManagementParser<IsoTransportProtocolConnectionManagementCTS> {};
class IsoTransportProtocolConnectionManagementEOMParser final
    : public IsoTransportConnectionManagementParser<IsoTransportProtocolConnectionManagementEOM> {};
class IsoTransportProtocolConnectionManagementBAMParser final
    : public IsoTransportConnectionManagementParser<IsoTransportProtocolConnectionManagementBAM> {};
class IsoTransportProtocolConnectionManagementAbortParser final
    : public IsoTransportConnectionManagementParser<IsoTransportProtocolConnectionManagementAbort> {};

class IsoTransportProtocolDataTransferParser final
    : public base::BaseMessageParser<IsoTransportProtocolDataTransfer, CanRawMessage> {
public:
    uint32_t GetPgn() const override { return kIsoTransportDataTransferPgn; }
    bool CanParse(const CanRawMessage&) const override { return true; }
    // Byte 0 is the sequence number; up to 7 following bytes are the data, the rest stays 0xFF.
    // Throws BadRawMessageException for an empty frame.
    std::unique_ptr<IsoTransportProtocolDataTransfer> GetMessage(const CanRawMessage& raw) const override;
    // The sequence number and all 7 data bytes.
    std::unique_ptr<CanRawMessage> GetRawMessage(const IsoTransportProtocolDataTransfer& message) const override;
};

}  // namespace qel::core::n2k
