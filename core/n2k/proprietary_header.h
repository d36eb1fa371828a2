// The 11-byte header that starts every proprietary message of the maker on PGN 126720
// (multi-byte numbers little-endian):
//   0-1  manufacturer word: bits 0-10 the maker's manufacturer code, bits 11-12 reserved (1),
//        bits 13-15 industry group 4 (marine)
//   2-3  CRC field: built as 0xFF 0xFF; the link layer stamps the payload CRC when it sends
//   4-6  message id (24 bits)
//   7    source unit byte (the sending unit's id on the switching system)
//   8    destination unit byte (255: every unit)
//   9    reserved, 0
//   10   sub-id (the module status report carries its record count here)
//   11-  payload
#pragma once

#include "base/base_message_parser.h"
#include "core/n2k/can_base_message.h"
#include "core/n2k/can_raw_message.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#ifndef QEL_NMEA_MANUFACTURER_CODE
#define QEL_NMEA_MANUFACTURER_CODE 2046
#endif

namespace qel::core::n2k {

constexpr uint32_t kProprietaryPgn = 126720;
constexpr size_t kProprietaryHeaderSize = 11;
// The maker's NMEA manufacturer code, an 11-bit constant of the build.
constexpr uint16_t kManufacturerCode = (QEL_NMEA_MANUFACTURER_CODE) & 0x7FF;
constexpr uint16_t kMarineIndustryGroup = 4;
constexpr uint16_t kManufacturerWord =
    static_cast<uint16_t>(kManufacturerCode | (0x3 << 11) | (kMarineIndustryGroup << 13));

// Unit bytes the daemon uses for itself.
constexpr uint8_t kOwnUnitByte = 0xF0;      // bootloading, configuration and display-bridge messages
constexpr uint8_t kNetListUnitByte = 0x0F;  // net-list messages and the dummy reply
constexpr uint8_t kAllUnits = 0xFF;

constexpr size_t kMessageIdOffset = 4;
constexpr size_t kSourceUnitOffset = 7;
constexpr size_t kDestinationUnitOffset = 8;
constexpr size_t kSubIdOffset = 10;

struct ProprietaryHeader {
    uint32_t messageId = 0;  // 24 bits
    uint8_t sourceUnit = kOwnUnitByte;
    uint8_t destinationUnit = kAllUnits;
    uint8_t subId = 0;
};

// Whether the raw message is at least 11 bytes long, carries the maker's manufacturer word and the
// message id, and (when one is given) the sub-id in byte 10. Reads nothing past the data.
bool IsProprietaryFrame(const CanRawMessage& raw, uint32_t messageId, std::optional<uint8_t> subId = std::nullopt);

// The header fields of a raw message; throws BadRawMessageException for fewer than 11 bytes.
ProprietaryHeader ReadProprietaryHeader(const CanRawMessage& raw);

// Appends the 11 header bytes: manufacturer word, 0xFF 0xFF, message id, unit bytes, 0, sub-id.
void AppendProprietaryHeader(std::vector<uint8_t>& data, const ProprietaryHeader& header);

// Steps every proprietary builder shares: CreateRawMessage, transfer method 3 (fast packet),
// priority 7, the message's destination address, and the header. The caller appends the payload
// (and changes the destination where its class has another rule).
std::unique_ptr<CanRawMessage> CreateProprietaryRawMessage(const CanBaseMessage& message,
                                                           const ProprietaryHeader& header);

// Base of the parsers of proprietary classes: registered under PGN 126720, accepting the frames of
// one message id and, for most classes, one sub-id.
template <typename TMessage>
class ProprietaryMessageParser : public base::BaseMessageParser<TMessage, CanRawMessage> {
public:
    uint32_t GetPgn() const override { return kProprietaryPgn; }
    bool CanParse(const CanRawMessage& raw) const override { return IsProprietaryFrame(raw, _messageId, _subId); }

protected:
    ProprietaryMessageParser(uint32_t messageId, std::optional<uint8_t> subId) : _messageId(messageId), _subId(subId) {}

private:
    uint32_t _messageId;
    std::optional<uint8_t> _subId;
};

}  // namespace qel::core::n2k
