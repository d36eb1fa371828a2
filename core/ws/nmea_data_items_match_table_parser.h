// Parser of NmeaDataItemsMatchTable (0x52, command 0): both directions throw
// MessageParsingNotImplementedException.
#pragma once

#include "base/base_message_parser.h"
#include "core/ws/nmea_data_items_match_table.h"
#include "core/ws/ws_raw_message.h"

namespace qel::core::ws {

// Stands for the match table among the web parsers by type and command, without converting it.
class NmeaDataItemsMatchTableParser : public base::BaseMessageParser<NmeaDataItemsMatchTable, WsRawMessage> {
public:
    // The web message type, widened to 32 bits, takes the place of a PGN as the parser's number.
    uint32_t GetPgn() const override { return NmeaDataItemsMatchTable::kType; }
    // Accepts command 0 only: a 0x52 frame with command 1 is not this parser's.
    bool CanParse(const WsRawMessage& raw) const override { return raw.messagecmd == NmeaDataItemsMatchTable::kCmd; }
    std::unique_ptr<NmeaDataItemsMatchTable> GetMessage(const WsRawMessage& raw) const override;
    std::unique_ptr<WsRawMessage> GetRawMessage(const NmeaDataItemsMatchTable& message) const override;
};

}  // namespace qel::core::ws
