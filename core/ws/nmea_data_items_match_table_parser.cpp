/*
 * Refuses to convert the match table in either direction.
 */
#include "core/ws/nmea_data_items_match_table_parser.h"

#include "base/message_parsing_not_implemented_exception.h"

namespace qel::core::ws {

// Throws without looking at the frame, so even one that CanParse accepts ends in the exception.
std::unique_ptr<NmeaDataItemsMatchTable> NmeaDataItemsMatchTableParser::GetMessage(const WsRawMessage&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetMessage");
}

std::unique_ptr<WsRawMessage> NmeaDataItemsMatchTableParser::GetRawMessage(const NmeaDataItemsMatchTable&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetRawMessage");
}

}  // namespace qel::core::ws
