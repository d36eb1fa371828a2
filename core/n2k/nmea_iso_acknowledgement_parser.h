// Parser of the ISO acknowledgement (PGN 59392), which the daemon only sends: control byte, group
// function value, 0xFF 0xFF 0xFF, the acknowledged PGN low byte first.
#pragma once

#include "base/base_message_parser.h"
#include "core/n2k/can_raw_message.h"
#include "core/n2k/nmea_iso_acknowledgement.h"

namespace qel::core::n2k {

class NmeaIsoAcknowledgementParser : public base::BaseMessageParser<NmeaIsoAcknowledgement, CanRawMessage> {
public:
    uint32_t GetPgn() const override { return NmeaIsoAcknowledgement::kPgn; }
    bool CanParse(const CanRawMessage&) const override { return true; }
    // Throws MessageParsingNotImplementedException.
    std::unique_ptr<NmeaIsoAcknowledgement> GetMessage(const CanRawMessage& raw) const override;
    // 8 bytes; destination and transfer method as in the message, priority 6.
    std::unique_ptr<CanRawMessage> GetRawMessage(const NmeaIsoAcknowledgement& message) const override;
};

}  // namespace qel::core::n2k
