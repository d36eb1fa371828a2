/*
 * Writes a data item's value as a fixed record for the pages; reading one is refused with an
 * exception. The append order is the wire order and differs from the member order: status goes out
 * before format.
 */
#include "core/ws/nmea_data_items_stats_update_parser.h"

#include "base/message_parsing_not_implemented_exception.h"
#include "core/ws/ws_byte_order.h"

namespace qel::core::ws {

std::unique_ptr<NmeaDataItemsStatsUpdate> NmeaDataItemsStatsUpdateParser::GetMessage(const WsRawMessage&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetMessage");
}

std::unique_ptr<WsRawMessage> NmeaDataItemsStatsUpdateParser::GetRawMessage(
    const NmeaDataItemsStatsUpdate& message) const {
    std::unique_ptr<WsRawMessage> raw = CreateRawMessage(message);
    raw->messagecmd = NmeaDataItemsStatsUpdate::kCmd;
    // 2 for the id, 1 for the status, 2 for the format, 4 for the value and 2 zeros.
    raw->data.reserve(11);
    AppendU16(raw->data, message.itemId);
    raw->data.push_back(message.status);
    AppendU16(raw->data, message.format);
    AppendU32(raw->data, message.value);
    raw->data.push_back(0);
    raw->data.push_back(0);
    return raw;
}

}  // namespace qel::core::ws
