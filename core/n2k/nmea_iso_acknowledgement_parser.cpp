#include "core/n2k/nmea_iso_acknowledgement_parser.h"

#include "base/message_parsing_not_implemented_exception.h"

namespace qel::core::n2k {

std::unique_ptr<NmeaIsoAcknowledgement> NmeaIsoAcknowledgementParser::GetMessage(const CanRawMessage&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetMessage");
}

std::unique_ptr<CanRawMessage> NmeaIsoAcknowledgementParser::GetRawMessage(
    const NmeaIsoAcknowledgement& message) const {
    std::unique_ptr<CanRawMessage> raw = CreateRawMessage(message);
    raw->priority = 6;
    raw->data = {message.controlByte,
                 message.groupFunctionValue,
                 0xFF,
                 0xFF,
                 0xFF,
                 static_cast<uint8_t>(message.acknowledgedPgn & 0xFF),
                 static_cast<uint8_t>((message.acknowledgedPgn >> 8) & 0xFF),
                 static_cast<uint8_t>((message.acknowledgedPgn >> 16) & 0xFF)};
    return raw;
}

}  // namespace qel::core::n2k
