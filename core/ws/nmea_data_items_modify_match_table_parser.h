// Parser of NmeaDataItemsModifyMatchTable (0x52, command 2), both directions.
// Received: [0..1] item id, [2] selected flag, [3] source bus address.
// Sent (command as held), 14 + n data bytes from the item: [0..1] item id, [2] selected flag,
// [3] 0x80 when stale else 0, [4] source bus address, [5..12] the bound device's ISO NAME
// (64 bits little-endian), [13] n, [14..] the n addresses that have fed the item.
#pragma once

#include "base/base_message_parser.h"
#include "core/ws/nmea_data_items_modify_match_table.h"
#include "core/ws/ws_raw_message.h"

namespace qel::core::ws {

class NmeaDataItemsModifyMatchTableParser
    : public base::BaseMessageParser<NmeaDataItemsModifyMatchTable, WsRawMessage> {
public:
    static constexpr size_t kDataSize = 4;

    uint32_t GetPgn() const override { return NmeaDataItemsModifyMatchTable::kType; }
    bool CanParse(const WsRawMessage& raw) const override {
        return raw.messagecmd == NmeaDataItemsModifyMatchTable::kCmd;
    }
    // Throws BadRawMessageException for fewer than 4 data bytes.
    std::unique_ptr<NmeaDataItemsModifyMatchTable> GetMessage(const WsRawMessage& raw) const override;
    // Null, with an error log, when the message holds no item.
    std::unique_ptr<WsRawMessage> GetRawMessage(const NmeaDataItemsModifyMatchTable& message) const override;
};

}  // namespace qel::core::ws
