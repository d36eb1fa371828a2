#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace qel::core {

// One value that the graphics package shows from another bus device (a tank level, a battery
// voltage, ...), declared in the package's dataitems.json and fed by the fluid-level and
// battery-status bus messages.
struct NMEADataItem {
    // The address-claim fields of the device an item is bound to.
    struct DeviceName {
        uint32_t identityNumber = 0;  // 21 bits used
        uint16_t manufacturerCode = 0;  // 11 bits used
        uint8_t deviceInstance = 0;
        uint8_t deviceFunction = 0;
        uint8_t deviceClass = 0;
        uint8_t systemInstance = 0;
        uint8_t industryGroup = 0;
        uint8_t arbitraryAddressCapable = 0;

        bool operator==(const DeviceName& other) const {
            return identityNumber == other.identityNumber && manufacturerCode == other.manufacturerCode &&
                   deviceInstance == other.deviceInstance && deviceFunction == other.deviceFunction &&
                   deviceClass == other.deviceClass && systemInstance == other.systemInstance &&
                   industryGroup == other.industryGroup && arbitraryAddressCapable == other.arbitraryAddressCapable;
        }
        bool operator!=(const DeviceName& other) const { return !(*this == other); }
    };

    uint16_t id = 0;                 // "unique_n2k_id", what the pages subscribe to
    uint8_t primaryInstance = 0;     // "primaryDataInstance"
    uint8_t secondaryInstance = 0;   // "secondaryDataInstance"
    uint8_t deviceInstance = 0;      // "DeviceInstance"
    int32_t dataObject = 0;          // "DataObject": which value of the bus message
    uint16_t format = 0;             // format code of the last value
    bool boundToDevice = false;      // the item takes values only from the device named boundName
    DeviceName boundName;
    uint8_t source = 0;              // bus address that feeds the item; 254 for none
    std::vector<uint8_t> sources;    // every address that has sent a matching value, no duplicates
    int32_t value = 0;
    std::chrono::steady_clock::time_point lastUpdate{};
    bool stale = false;
    // The device's last word for the item was "not available": the item is stale, keeps its last
    // value, and the other values of the device's messages do not make it fresh again; its own
    // next value does.
    bool withoutValue = false;
};

}  // namespace qel::core
