// NmeaDataItemsModifyMatchTable (type 0x52, command 2): one data item's source. Sent to the pages
// as an entry of the match table; received when a page chooses the device that feeds an item.
#pragma once

#include "core/nmea_data_item.h"
#include "core/ws/ws_base_message.h"

#include <cstdint>
#include <memory>

namespace qel::core::ws {

class NmeaDataItemsModifyMatchTable : public WsBaseMessage {
public:
    static constexpr uint8_t kType = 0x52;
    static constexpr uint8_t kCmd = 2;

    uint8_t GetType() const override { return kType; }

    uint8_t messagecmd = kCmd;
    // Sent: the collection's item. Received: a fresh record holding the item id, the selected
    // flag (boundToDevice) and the chosen source address.
    std::shared_ptr<NMEADataItem> item;
};

}  // namespace qel::core::ws
