/*
 * Matches values received from the bus to the items declared in a JSON file and tells the web
 * pages about new values and stale items. Loading fills a multimap by PGN; until then there is
 * nothing to match. A received value passes through `_Update`, which decides per item whether the
 * sender may feed it, while `SendUpdates` ages the items by the same `stale` and `lastUpdate`
 * fields. The service provider and the WebSocket are held weakly, and work that needs one of them
 * is dropped while it is gone.
 */
#include "core/nmea_data_item_collection.h"

#include <easylogging++.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "base/json_input.h"
#include "base/scope_time_logger.h"
#include "base/system_time_provider.h"
#include "core/n2k/iso_name_codec.h"
#include "core/n2k/nmea_data_item_messages.h"
#include "core/service_provider.h"
#include "core/ws/iwebsocket.h"
#include "core/ws/nmea_data_items_modify_match_table.h"
#include "core/ws/nmea_data_items_stats_update.h"
#include "core/ws/nmea_list_device_info.h"

namespace qel::core {

namespace {

// A key of an item entry: a JSON string holding a decimal number. Throws when the key is missing,
// is not a string or holds no number that fits an int.
int ReadNumber(const nlohmann::json& entry, const char* key) {
    // `std::stoi` stops at the first character that is not a digit, so "12 V" reads as 12. Its
    // exceptions and those of the JSON lookup derive from `std::exception`, which is what the
    // loader catches.
    return std::stoi(entry.at(key).get<std::string>(), nullptr, 10);
}

void AddSource(NMEADataItem& item, uint8_t sourceAddress) {
    if (std::find(item.sources.begin(), item.sources.end(), sourceAddress) == item.sources.end()) {
        item.sources.push_back(sourceAddress);
    }
}

// Packs the address-claim fields into the byte form of the NAME and reads that as one number. The
// copy relies on the encoder delivering at least as many bytes as `IsoNameBytes` holds.
uint64_t NameNumberOf(const NmeaDevice& device) {
    std::vector<uint8_t> bytes;
    n2k::EncodeIsoName(DeviceNameOf(device), bytes);
    n2k::IsoNameBytes name{};
    std::copy_n(bytes.begin(), name.size(), name.begin());
    return n2k::IsoNameToNumber(name);
}

}  // namespace

// A record whose address claim has not arrived still has its zero defaults here, so it differs
// from a bound name that has any non-zero field, and its values are refused for that item.
NMEADataItem::DeviceName DeviceNameOf(const NmeaDevice& device) {
    NMEADataItem::DeviceName name;
    name.identityNumber = device.uniqueNumber;
    name.manufacturerCode = device.manufacturerCode;
    name.deviceInstance = device.deviceInstance;
    name.deviceFunction = device.deviceFunction;
    name.deviceClass = device.deviceClass;
    name.systemInstance = device.systemInstance;
    name.industryGroup = device.industryGroup;
    name.arbitraryAddressCapable = device.arbitraryAddressCapable;
    return name;
}

NmeaDataItemCollection::NmeaDataItemCollection(std::weak_ptr<ServiceProvider> serviceProvider,
                                               std::weak_ptr<ws::IWebsocket> websocket, std::string descriptionFile,
                                               std::shared_ptr<const base::ISystemTime> clock)
    : _serviceProvider(std::move(serviceProvider)),
      _websocket(std::move(websocket)),
      _descriptionFile(std::move(descriptionFile)),
      _clock(clock ? std::move(clock) : std::make_shared<base::SystemTimeProvider>()) {}

// A reload builds new item objects: bindings, sources and last values start afresh. A pointer
// obtained earlier from `FindItem` keeps its old item alive, but that item gets no further
// updates.
void NmeaDataItemCollection::LoadN2KDataDescriptionFile() {
    _items.clear();
    std::ifstream file(_descriptionFile);
    std::stringstream text;
    if (file) {
        text << file.rdbuf();
    }
    if (!file || file.bad()) {
        LOG(ERROR) << "ERROR -> No N2K dataitem description file!";
        return;
    }
    try {
        const nlohmann::json document = base::ParseJson(text.str());
        // An array of item objects, or an object whose member values are the items. Anything
        // else is a bad document, reported by the first key lookup.
        for (const nlohmann::json& entry : document) {
            auto item = std::make_shared<NMEADataItem>();
            item->id = static_cast<uint16_t>(ReadNumber(entry, "unique_n2k_id"));
            item->primaryInstance = static_cast<uint8_t>(ReadNumber(entry, "primaryDataInstance"));
            item->secondaryInstance = static_cast<uint8_t>(ReadNumber(entry, "secondaryDataInstance"));
            item->deviceInstance = static_cast<uint8_t>(ReadNumber(entry, "DeviceInstance"));
            item->dataObject = ReadNumber(entry, "DataObject");
            const auto pgn = static_cast<uint32_t>(ReadNumber(entry, "pgn"));
            item->boundToDevice = false;
            item->source = kNoSource;
            // Being stale lets the first matching sender take the item over, and keeps the item
            // out of the match table until then.
            item->stale = true;
            // Added after all keys have been read, so an entry that throws halfway leaves no
            // partial item behind.
            _items.emplace(pgn, std::move(item));  // after the items already under the PGN
        }
    } catch (const std::exception& e) {
        LOG(ERROR) << "ERROR reading N2K dataitem description file (dataitems.json): " << e.what();
        return;
    }
    for (const uint32_t pgn : {n2k::NmeaFluidLevel::kPgn, n2k::NmeaBatteryStatus::kPgn}) {
        const auto range = _items.equal_range(pgn);
        for (auto it = range.first; it != range.second; ++it) {
            LOG(TRACE) << "N2K Data Item Subscriptions Activated:" << pgn
                       << " value:" << static_cast<unsigned>(it->second->primaryInstance);
        }
    }
}

void NmeaDataItemCollection::UpdateNmeaItem(uint8_t sourceAddress, uint32_t pgn, uint8_t instance,
                                            uint8_t secondaryInstance, int32_t dataObject, uint16_t format,
                                            int32_t value) {
    _Update(sourceAddress, pgn, instance, secondaryInstance, dataObject, Value{format, value});
}

void NmeaDataItemCollection::UpdateNmeaItemWithoutValue(uint8_t sourceAddress, uint32_t pgn, uint8_t instance,
                                                        uint8_t secondaryInstance, int32_t dataObject) {
    _Update(sourceAddress, pgn, instance, secondaryInstance, dataObject, std::nullopt);
}

// Walks the items of the PGN in file order and handles those with the same instance pair. An item
// of another data object is handled too: any message part from its device shows that the device is
// alive. For example, a level value (data object 0) also renews the time of the tank's capacity
// item (data object 1), without sending anything for it.
void NmeaDataItemCollection::_Update(uint8_t sourceAddress, uint32_t pgn, uint8_t instance,
                                     uint8_t secondaryInstance, int32_t dataObject,
                                     const std::optional<Value>& value) {
    base::ScopeTimeLogger timer("NmeaDataItemCollection::UpdateNmeaItem()", 1, _clock);
    const std::shared_ptr<ServiceProvider> serviceProvider = _serviceProvider.lock();
    if (!serviceProvider) {
        return;
    }
    const auto range = _items.equal_range(pgn);
    for (auto it = range.first; it != range.second; ++it) {
        NMEADataItem& item = *it->second;
        if (item.primaryInstance != instance || item.secondaryInstance != secondaryInstance) {
            continue;
        }
        // The items of one instance belong together (a tank's level and capacity): a value that
        // one of them refuses is not for the others either.
        if (item.boundToDevice && DeviceNameOf(serviceProvider->GetOrCreateDevice(sourceAddress)) != item.boundName) {
            return;
        }
        // A fresh item stays with its feeder. If address 35 feeds it and 40 sends a matching
        // value, 40 is noted in `sources` and its value is dropped. Once 35 has been silent long
        // enough for the item to go stale, the next value from 40 passes this test and 40 becomes
        // the source.
        if (!item.stale && item.source != sourceAddress) {
            AddSource(item, sourceAddress);
            return;
        }
        AddSource(item, sourceAddress);
        if (item.dataObject == dataObject) {
            if (!value) {
                // No value from the device: the item shows what it showed, as without data.
                item.withoutValue = true;
                // The status goes out on the change from fresh to stale, so a device that keeps
                // sending "not available" causes one message. An item that is already stale just
                // gets the flag.
                if (!item.stale) {
                    item.stale = true;
                    item.lastUpdate = _clock->Now();
                    _SendStats(item, ws::NmeaDataItemsStatsUpdate::kStatusStale);
                }
                continue;
            }
            item.withoutValue = false;
        } else if (item.withoutValue) {
            continue;  // stays without data until a value of its own comes
        }
        // Reached by the item the value is for and by its siblings that are not marked
        // `withoutValue`. A stale sibling becomes fresh with its old value, and its page hears of
        // it with the sibling's own next value.
        item.stale = false;
        item.source = sourceAddress;
        item.lastUpdate = _clock->Now();
        // `value` is present here: for a matching data object the empty case has already left
        // through the `continue` above.
        if (item.dataObject == dataObject) {
            item.format = value->format;
            item.value = value->value;
            _SendStats(item, ws::NmeaDataItemsStatsUpdate::kStatusValue);
        }
    }
}

void NmeaDataItemCollection::SendUpdates() {
    base::ScopeTimeLogger timer("NmeaDataItemCollection::SendUpdates()", 1, _clock);
    const std::chrono::steady_clock::time_point now = _clock->Now();
    for (const auto& [pgn, item] : _items) {
        // Exactly 10 s still counts as fresh. Skipping stale items is what limits the report to
        // one per silence.
        if (item->stale || now - item->lastUpdate <= kStaleAfter) {
            continue;
        }
        item->stale = true;
        // From here on the field holds the time the item went stale, not the time of its last
        // value.
        item->lastUpdate = now;
        _SendStats(*item, ws::NmeaDataItemsStatsUpdate::kStatusStale);
    }
}

// Searches all items, since the map is ordered by PGN and not by id. If two items share an id, the
// one with the lower PGN is found, or within one PGN the earlier in the file.
std::shared_ptr<NMEADataItem> NmeaDataItemCollection::FindItem(uint16_t id) const {
    for (const auto& [pgn, item] : _items) {
        if (item->id == id) {
            return item;
        }
    }
    return nullptr;
}

void NmeaDataItemCollection::SendMatchTable(std::shared_ptr<ws::Subscriber> page) {
    const std::shared_ptr<ws::IWebsocket> websocket = _websocket.lock();
    if (!websocket) {
        return;
    }
    for (const auto& [pgn, item] : _items) {
        // Stale items have no current feeder to show, so the page gets no entry for them.
        if (item->stale) {
            continue;
        }
        ws::NmeaDataItemsModifyMatchTable entry;
        entry.item = item;
        websocket->SendMessage(entry, page);
    }
}

void NmeaDataItemCollection::SendDeviceList(std::shared_ptr<ws::Subscriber> page) {
    const std::shared_ptr<ws::IWebsocket> websocket = _websocket.lock();
    const std::shared_ptr<ServiceProvider> serviceProvider = _serviceProvider.lock();
    if (!websocket || !serviceProvider) {
        return;
    }
    // Runs from 0 to 253; 254 marks "no source" in the items and is not a node's address.
    for (unsigned address = 0; address < kNoSource; ++address) {
        const NmeaDevice& device = serviceProvider->GetOrCreateDevice(static_cast<uint8_t>(address));
        if (!device.claimed) {
            continue;
        }
        ws::NmeaListDeviceInfo info;
        info.sourceAddress = static_cast<uint8_t>(address);
        info.isoName = NameNumberOf(device);
        info.nmea2000Version = device.nmea2000Version;
        // The second 16-bit field (product code) stays 0, as the pages have always received it.
        info.modelId = device.modelId;
        info.softwareVersionCode = device.softwareVersionCode;
        info.modelVersion = device.modelVersion;
        info.modelSerialCode = device.modelSerialCode;
        info.certificationLevel = device.certificationLevel;
        info.loadEquivalency = device.loadEquivalency;
        websocket->SendMessage(info, page);
    }
}

// A stale report carries the last format and value as well, so the status alone tells the two
// cases apart.
void NmeaDataItemCollection::_SendStats(const NMEADataItem& item, uint8_t status) const {
    const std::shared_ptr<ws::IWebsocket> websocket = _websocket.lock();
    if (!websocket) {
        return;
    }
    ws::NmeaDataItemsStatsUpdate update;
    update.itemId = item.id;
    update.format = item.format;
    // The conversion keeps the bit pattern of a negative value: -5 is sent as 4294967291.
    update.value = static_cast<uint32_t>(item.value);
    update.status = status;
    websocket->SendMessage(update);
}

}  // namespace qel::core
