// Parser of the ISO commanded address (PGN 65240), which the daemon only receives: the 8-byte ISO
// NAME of the node addressed (reserved bit kept), then its new source address.
#pragma once

#include "base/base_message_parser.h"
#include "core/n2k/can_raw_message.h"
#include "core/n2k/nmea_iso_commanded_address.h"

namespace qel::core::n2k {

class NmeaIsoCommandedAddressParser : public base::BaseMessageParser<NmeaIsoCommandedAddress, CanRawMessage> {
public:
    uint32_t GetPgn() const override { return NmeaIsoCommandedAddress::kPgn; }
    bool CanParse(const CanRawMessage&) const override { return true; }
    // Logs and throws BadRawMessageException for fewer than 9 bytes.
    std::unique_ptr<NmeaIsoCommandedAddress> GetMessage(const CanRawMessage& raw) const override;
    // Throws MessageParsingNotImplementedException.
    std::unique_ptr<CanRawMessage> GetRawMessage(const NmeaIsoCommandedAddress& message) const override;
};

}  // namespace qel::core::n2k
