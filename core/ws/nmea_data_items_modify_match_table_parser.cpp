/*
 * Translates match table entries between frames and data items. The two directions use different
 * layouts: a page sends a short fixed record, while the daemon sends a longer one of variable
 * length. The order of the appends is the wire layout, so moving one shifts the fields after it.
 */
#include "core/ws/nmea_data_items_modify_match_table_parser.h"

#include "core/n2k/iso_name_codec.h"
#include "core/ws/ws_byte_order.h"

#include <easylogging++.h>

#include <algorithm>

namespace qel::core::ws {

namespace {

constexpr uint8_t kStaleMark = 0x80;
// Largest count that fits the single count byte: of 300 sources the first 255 are sent.
constexpr size_t kMaxSources = 0xFF;

}  // namespace

std::unique_ptr<NmeaDataItemsModifyMatchTable> NmeaDataItemsModifyMatchTableParser::GetMessage(
    const WsRawMessage& raw) const {
    // Must come before the reads below, which index up to data[3] without a check of their own.
    RequireDataSize(raw, kDataSize);
    auto message = std::make_unique<NmeaDataItemsModifyMatchTable>();
    message->messagecmd = raw.messagecmd;
    message->item = std::make_shared<NMEADataItem>();
    message->item->id = ReadU16(raw.data, 0);
    message->item->boundToDevice = raw.data[2] != 0;
    message->item->source = raw.data[3];
    return message;
}

std::unique_ptr<WsRawMessage> NmeaDataItemsModifyMatchTableParser::GetRawMessage(
    const NmeaDataItemsModifyMatchTable& message) const {
    if (!message.item) {
        LOG(ERROR) << "Match table entry without a data item is not sent";
        return nullptr;
    }
    const NMEADataItem& item = *message.item;
    std::unique_ptr<WsRawMessage> raw = CreateRawMessage(message);
    raw->messagecmd = message.messagecmd;
    // The count has one byte; the addresses written are exactly the ones it counts.
    const size_t sourceCount = std::min(item.sources.size(), kMaxSources);
    std::vector<uint8_t>& data = raw->data;
    // Two bytes of id, three single bytes, eight of NAME and the count make 14; three sources give
    // 17.
    data.reserve(14 + sourceCount);
    AppendU16(data, item.id);
    data.push_back(item.boundToDevice ? 1 : 0);
    data.push_back(item.stale ? kStaleMark : 0);
    data.push_back(item.source);
    n2k::EncodeIsoName(item.boundName, data);
    data.push_back(static_cast<uint8_t>(sourceCount));
    data.insert(data.end(), item.sources.begin(), item.sources.begin() + static_cast<std::ptrdiff_t>(sourceCount));
    return raw;
}

}  // namespace qel::core::ws
