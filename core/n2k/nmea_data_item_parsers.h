// Parsers of Fluid Level and Battery Status. Both accept every frame of their PGN and decode only;
// building throws MessageParsingNotImplementedException. A frame shorter than its message is
// logged and rejected with BadRawMessageException. The bus's "not available" codes are converted
// like any other value.
#pragma once

#include "base/base_message_parser.h"
#include "core/n2k/can_raw_message.h"
#include "core/n2k/nmea_data_item_messages.h"

#include <memory>

namespace qel::core::n2k {

class NmeaFluidLevelParser : public base::BaseMessageParser<NmeaFluidLevel, CanRawMessage> {
public:
    uint32_t GetPgn() const override { return NmeaFluidLevel::kPgn; }
    bool CanParse(const CanRawMessage&) const override { return true; }
    // At least 7 bytes.
    std::unique_ptr<NmeaFluidLevel> GetMessage(const CanRawMessage& raw) const override;
    std::unique_ptr<CanRawMessage> GetRawMessage(const NmeaFluidLevel& message) const override;
};

class NmeaBatteryStatusParser : public base::BaseMessageParser<NmeaBatteryStatus, CanRawMessage> {
public:
    uint32_t GetPgn() const override { return NmeaBatteryStatus::kPgn; }
    bool CanParse(const CanRawMessage&) const override { return true; }
    // At least 8 bytes.
    std::unique_ptr<NmeaBatteryStatus> GetMessage(const CanRawMessage& raw) const override;
    std::unique_ptr<CanRawMessage> GetRawMessage(const NmeaBatteryStatus& message) const override;
};

}  // namespace qel::core::n2k
