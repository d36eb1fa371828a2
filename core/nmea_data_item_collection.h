// The data items the graphics package shows from other bus devices (tank levels and capacities,
// battery voltage, current and temperature), declared in the package's dataitems.json.
//
// The fluid-level and battery-status bus commands hand every received value to UpdateNmeaItem; the
// collection finds the items declared for it, follows which device feeds each item, and sends each
// new value to the pages subscribed to the item. An item whose device falls silent for 10 s is
// reported stale once (SendUpdates, every second). A fresh item keeps its feeding device until it
// goes stale; an item bound to a device by a page takes values only from that device. A value that
// its device marks as not available is no value: the item keeps its last value and is reported
// stale at once, as an item whose device has fallen silent.
//
// Everything runs on the loop thread (bus commands, core tick, WebSocket server); nothing is locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/isystem_time.h"
#include "core/inmea_data_item_collection.h"
#include "core/nmea_data_item.h"
#include "core/nmea_device.h"

namespace qel::core {

class ServiceProvider;
namespace ws {
class IWebsocket;
}  // namespace ws

inline constexpr const char* kDataItemsFile = "/var/lib/qel/graphics/web/dataitems.json";

// The address-claim fields of a device record, as an item bound to the device keeps them.
NMEADataItem::DeviceName DeviceNameOf(const NmeaDevice& device);

class NmeaDataItemCollection : public INmeaDataItemCollection {
public:
    // Items by PGN, those of one PGN in file order.
    using ItemMap = std::multimap<uint32_t, std::shared_ptr<NMEADataItem>>;

    static constexpr uint8_t kNoSource = 254;
    static constexpr std::chrono::seconds kStaleAfter{10};

    // Without a clock the steady clock is used.
    NmeaDataItemCollection(std::weak_ptr<ServiceProvider> serviceProvider, std::weak_ptr<ws::IWebsocket> websocket,
                           std::string descriptionFile = kDataItemsFile,
                           std::shared_ptr<const base::ISystemTime> clock = nullptr);

    // (Re)loads the items from the description file. A missing file leaves no items; a bad entry
    // stops the load, keeping the entries before it. Both are logged at error level.
    void LoadN2KDataDescriptionFile();

    // One value of a received bus message: `dataObject` says which value of the message it is
    // (fluid level: 0 level, 1 capacity; battery status: 0 voltage, 1 current, 2 temperature),
    // `secondaryInstance` is the fluid type, or 255 for battery status.
    void UpdateNmeaItem(uint8_t sourceAddress, uint32_t pgn, uint8_t instance, uint8_t secondaryInstance,
                        int32_t dataObject, uint16_t format, int32_t value);
    // The same for a value that the message marks as not available (or out of range): the items of
    // that data object keep their last value and format, and a fresh one is reported stale (once).
    void UpdateNmeaItemWithoutValue(uint8_t sourceAddress, uint32_t pgn, uint8_t instance,
                                    uint8_t secondaryInstance, int32_t dataObject);

    // Marks the items without a value for more than 10 s stale and reports each once.
    void SendUpdates();

    std::shared_ptr<NMEADataItem> FindItem(uint16_t id) const override;
    void SendMatchTable(std::shared_ptr<ws::Subscriber> page = nullptr) override;
    void SendDeviceList(std::shared_ptr<ws::Subscriber> page = nullptr) override;

    const ItemMap& GetItems() const { return _items; }

private:
    struct Value {
        uint16_t format;
        int32_t value;
    };

    // Both updates; no value for a value-less one.
    void _Update(uint8_t sourceAddress, uint32_t pgn, uint8_t instance, uint8_t secondaryInstance,
                 int32_t dataObject, const std::optional<Value>& value);
    // Sends a stats update of the item's id, format and value to the subscribed pages.
    void _SendStats(const NMEADataItem& item, uint8_t status) const;

    ItemMap _items;
    std::weak_ptr<ServiceProvider> _serviceProvider;
    std::weak_ptr<ws::IWebsocket> _websocket;
    std::string _descriptionFile;
    std::shared_ptr<const base::ISystemTime> _clock;
};

}  // namespace qel::core
