// What the web side uses of the collection of NMEA data items that the graphics package shows.
#pragma once

#include <cstdint>
#include <memory>

#include "core/nmea_data_item.h"
#include "core/ws/subscriber.h"

namespace qel::core {

class INmeaDataItemCollection {
public:
    virtual ~INmeaDataItemCollection() = default;

    // The first item with this id, or null.
    virtual std::shared_ptr<NMEADataItem> FindItem(uint16_t id) const = 0;
    // Send the match table (one NmeaDataItemsModifyMatchTable per item that is not stale) and the
    // device list (one NmeaListDeviceInfo per claimed device) to `page`, or to every page when null.
    virtual void SendMatchTable(std::shared_ptr<ws::Subscriber> page = nullptr) = 0;
    virtual void SendDeviceList(std::shared_ptr<ws::Subscriber> page = nullptr) = 0;
};

}  // namespace qel::core
