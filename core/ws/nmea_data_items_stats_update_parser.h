// Parser of NmeaDataItemsStatsUpdate (0x52, command 1), sent only; command 1 and 11 data bytes:
// [0..1] item id, [2] status, [3..4] format code, [5..8] value, [9], [10] zero.
#pragma once

#include "base/base_message_parser.h"
#include "core/ws/nmea_data_items_stats_update.h"
#include "core/ws/ws_raw_message.h"

namespace qel::core::ws {

class NmeaDataItemsStatsUpdateParser : public base::BaseMessageParser<NmeaDataItemsStatsUpdate, WsRawMessage> {
public:
    uint32_t GetPgn() const override { return NmeaDataItemsStatsUpdate::kType; }
    bool CanParse(const WsRawMessage& raw) const override { return raw.messagecmd == NmeaDataItemsStatsUpdate::kCmd; }
    // Throws MessageParsingNotImplementedException.
    std::unique_ptr<NmeaDataItemsStatsUpdate> GetMessage(const WsRawMessage& raw) const override;
    std::unique_ptr<WsRawMessage> GetRawMessage(const NmeaDataItemsStatsUpdate& message) const override;
};

}  // namespace qel::core::ws
