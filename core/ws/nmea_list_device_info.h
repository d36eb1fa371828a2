// NmeaListDeviceInfo (type 0x52, command 3): the product information of one bus device, an entry
// of the device list the pages choose data-item sources from.
#pragma once

#include "core/ws/ws_base_message.h"

#include <array>
#include <cstdint>

namespace qel::core::ws {

class NmeaListDeviceInfo : public WsBaseMessage {
public:
    static constexpr uint8_t kType = 0x52;
    static constexpr uint8_t kCmd = 3;
    static constexpr size_t kTextSize = 32;
    using Text = std::array<uint8_t, kTextSize>;

    uint8_t GetType() const override { return kType; }

    uint8_t sourceAddress = 0;
    // The device's ISO NAME as a 64-bit number (its 8 wire bytes read little-endian).
    uint64_t isoName = 0;
    uint16_t nmea2000Version = 0;
    // Left 0 by the data-item collection.
    uint16_t productCode = 0;
    Text modelId{};
    Text softwareVersionCode{};
    Text modelVersion{};
    Text modelSerialCode{};
    uint8_t certificationLevel = 0;
    uint8_t loadEquivalency = 0;
};

}  // namespace qel::core::ws
