// Parsers of the bus alert messages. Every parser accepts every frame of its PGN. The three
// received messages are decoded only and the response is built only; the other direction throws
// MessageParsingNotImplementedException. A frame too short for what it announces is logged and
// rejected whole with BadRawMessageException; no byte past the end of a frame is read.
#pragma once

#include "base/base_message_parser.h"
#include "core/n2k/can_raw_message.h"
#include "core/n2k/nmea_alert_messages.h"

#include <memory>

namespace qel::core::n2k {

class NmeaAlertMessageParser : public base::BaseMessageParser<NmeaAlert, CanRawMessage> {
public:
    uint32_t GetPgn() const override { return NmeaAlert::kPgn; }
    bool CanParse(const CanRawMessage&) const override { return true; }
    // At least 28 bytes.
    std::unique_ptr<NmeaAlert> GetMessage(const CanRawMessage& raw) const override;
    std::unique_ptr<CanRawMessage> GetRawMessage(const NmeaAlert& message) const override;
};

class NmeaAlertTextMessageParser : public base::BaseMessageParser<NmeaAlertText, CanRawMessage> {
public:
    uint32_t GetPgn() const override { return NmeaAlertText::kPgn; }
    bool CanParse(const CanRawMessage&) const override { return true; }
    // At least 18 bytes; a text field whose length runs past the end of the frame, or a text
    // without the location field's length byte after it, rejects the frame.
    std::unique_ptr<NmeaAlertText> GetMessage(const CanRawMessage& raw) const override;
    std::unique_ptr<CanRawMessage> GetRawMessage(const NmeaAlertText& message) const override;
};

class NmeaAlertConfigurationMessageParser : public base::BaseMessageParser<NmeaAlertConfiguration, CanRawMessage> {
public:
    uint32_t GetPgn() const override { return NmeaAlertConfiguration::kPgn; }
    bool CanParse(const CanRawMessage&) const override { return true; }
    // At least 17 bytes (the head and the control byte); the three 32-bit values only from 29 bytes.
    std::unique_ptr<NmeaAlertConfiguration> GetMessage(const CanRawMessage& raw) const override;
    std::unique_ptr<CanRawMessage> GetRawMessage(const NmeaAlertConfiguration& message) const override;
};

class NmeaAlertResponseMessageParser : public base::BaseMessageParser<NmeaAlertResponse, CanRawMessage> {
public:
    uint32_t GetPgn() const override { return NmeaAlertResponse::kPgn; }
    bool CanParse(const CanRawMessage&) const override { return true; }
    std::unique_ptr<NmeaAlertResponse> GetMessage(const CanRawMessage& raw) const override;
    // 25 bytes to the global address (whatever the message's destination), as a fast packet with
    // priority 2.
    std::unique_ptr<CanRawMessage> GetRawMessage(const NmeaAlertResponse& message) const override;
};

}  // namespace qel::core::n2k
