// Parser of NmeaListDeviceInfo (0x52, command 3), sent only; command 3 and 143 data bytes:
// [0] bus address, [1..8] NAME, [9..10] NMEA 2000 version, [11..12] product code, [13..44] model id,
// [45..76] software version code, [77..108] model version, [109..140] model serial code,
// [141] certification level, [142] load equivalency.
#pragma once

#include "base/base_message_parser.h"
#include "core/ws/nmea_list_device_info.h"
#include "core/ws/ws_raw_message.h"

namespace qel::core::ws {

class NmeaListDeviceInfoParser : public base::BaseMessageParser<NmeaListDeviceInfo, WsRawMessage> {
public:
    uint32_t GetPgn() const override { return NmeaListDeviceInfo::kType; }
    bool CanParse(const WsRawMessage& raw) const override { return raw.messagecmd == NmeaListDeviceInfo::kCmd; }
    // Throws MessageParsingNotImplementedException.
    std::unique_ptr<NmeaListDeviceInfo> GetMessage(const WsRawMessage& raw) const override;
    std::unique_ptr<WsRawMessage> GetRawMessage(const NmeaListDeviceInfo& message) const override;
};

}  // namespace qel::core::ws
