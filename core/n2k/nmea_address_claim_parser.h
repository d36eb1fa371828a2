// Parser of the ISO address claim (PGN 60928): the claimant's 8-byte ISO NAME.
#pragma once

#include "base/base_message_parser.h"
#include "core/n2k/can_raw_message.h"
#include "core/n2k/nmea_address_claim.h"

namespace qel::core::n2k {

class NmeaAddressClaimParser : public base::BaseMessageParser<NmeaAddressClaim, CanRawMessage> {
public:
    uint32_t GetPgn() const override { return NmeaAddressClaim::kPgn; }
    bool CanParse(const CanRawMessage&) const override { return true; }
    // Logs and throws BadRawMessageException for fewer than 8 bytes. The reserved bit is ignored
    // and the sent-time record stays empty.
    std::unique_ptr<NmeaAddressClaim> GetMessage(const CanRawMessage& raw) const override;
    // Destination 255 whatever the message holds, transfer method as in the message, priority 6,
    // and the message's sent-time record.
    std::unique_ptr<CanRawMessage> GetRawMessage(const NmeaAddressClaim& message) const override;
};

}  // namespace qel::core::n2k
