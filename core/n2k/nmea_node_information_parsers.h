// Parsers of the heartbeat, the product information and the configuration information.
//
// Heartbeat, 8 bytes: 0-1 transmit interval, 2 sequence counter, 3 the class 1 CAN state (bits
// 0-1), the class 2 CAN state (bits 2-3), the equipment status (bits 4-5) and bits 6-7 set, 4-7
// 0xFF. Product information, 134 bytes: 0-1 NMEA 2000 database version, 2-3 product code, then the
// model id, software version code, model version and model serial code in 32 bytes each,
// certification level, load equivalency. Configuration information, 33 bytes: three texts in the
// NMEA 2000 variable-length form.
#pragma once

#include "base/base_message_parser.h"
#include "core/n2k/can_raw_message.h"
#include "core/n2k/nmea_node_information.h"

#include <memory>

namespace qel::core::n2k {

class NmeaHeartbeatParser : public base::BaseMessageParser<NmeaHeartbeat, CanRawMessage> {
public:
    uint32_t GetPgn() const override { return NmeaHeartbeat::kPgn; }
    bool CanParse(const CanRawMessage&) const override { return true; }
    // Throws BadRawMessageException for fewer than 4 bytes.
    std::unique_ptr<NmeaHeartbeat> GetMessage(const CanRawMessage& raw) const override;
    // A single frame to 255, priority 7.
    std::unique_ptr<CanRawMessage> GetRawMessage(const NmeaHeartbeat& message) const override;
};

class NmeaProductInformationParser : public base::BaseMessageParser<NmeaProductInformation, CanRawMessage> {
public:
    static constexpr size_t kSize = 134;

    uint32_t GetPgn() const override { return NmeaProductInformation::kPgn; }
    bool CanParse(const CanRawMessage&) const override { return true; }
    // Throws BadRawMessageException for fewer than 134 bytes.
    std::unique_ptr<NmeaProductInformation> GetMessage(const CanRawMessage& raw) const override;
    // A fast packet to 255, priority 0.
    std::unique_ptr<CanRawMessage> GetRawMessage(const NmeaProductInformation& message) const override;
};

class NmeaConfigurationInformationParser
    : public base::BaseMessageParser<NmeaConfigurationInformation, CanRawMessage> {
public:
    uint32_t GetPgn() const override { return NmeaConfigurationInformation::kPgn; }
    bool CanParse(const CanRawMessage&) const override { return true; }
    // Never received: throws MessageParsingNotImplementedException.
    std::unique_ptr<NmeaConfigurationInformation> GetMessage(const CanRawMessage& raw) const override;
    // A fast packet to 255, priority 6: "WebServer", nine spaces, "QUARNDELL".
    std::unique_ptr<CanRawMessage> GetRawMessage(const NmeaConfigurationInformation& message) const override;
};

}  // namespace qel::core::n2k
