// Parser of the ISO request (PGN 59904): 3 bytes, the requested PGN low byte first.
#pragma once

#include "base/base_message_parser.h"
#include "core/n2k/can_raw_message.h"
#include "core/n2k/nmea_iso_request.h"

namespace qel::core::n2k {

class NmeaIsoRequestParser : public base::BaseMessageParser<NmeaIsoRequest, CanRawMessage> {
public:
    uint32_t GetPgn() const override { return NmeaIsoRequest::kPgn; }
    bool CanParse(const CanRawMessage&) const override { return true; }
    // Throws BadRawMessageException for fewer than 3 bytes; bytes after the third are ignored.
    std::unique_ptr<NmeaIsoRequest> GetMessage(const CanRawMessage& raw) const override;
    // Destination and transfer method as in the message, priority 0.
    std::unique_ptr<CanRawMessage> GetRawMessage(const NmeaIsoRequest& message) const override;
};

}  // namespace qel::core::n2k
