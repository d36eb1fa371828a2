// The core's record of one node on the bus, by its source address: what its address claim and its
// product information said, and the switching-module record when the node is one of the maker's
// modules.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/arvelo_device.h"

namespace qel::core {

struct NmeaDevice {
    static constexpr size_t kTextSize = 32;
    using Text = std::array<uint8_t, kTextSize>;

    // When the record was made, then when the last address claim or product information arrived.
    std::chrono::steady_clock::time_point lastSeen{};
    // The switching-module record of this address; empty for other nodes and after the display
    // bridge announced a new configuration.
    std::shared_ptr<ArveloDevice> arveloDevice;

    // Product information (PGN 126996), texts as received.
    uint16_t nmea2000Version = 0;
    uint16_t productCode = 0;
    Text modelId{};
    Text softwareVersionCode{};
    Text modelVersion{};
    Text modelSerialCode{};
    uint8_t certificationLevel = 0;
    uint8_t loadEquivalency = 0;
    bool productInformationReceived = false;

    // Address claim (PGN 60928): the fields of the node's ISO NAME.
    uint32_t uniqueNumber = 0;
    uint16_t manufacturerCode = 0;
    uint8_t deviceInstance = 0;
    uint8_t deviceFunction = 0;
    uint8_t deviceClass = 0;
    uint8_t systemInstance = 0;
    uint8_t industryGroup = 0;
    uint8_t arbitraryAddressCapable = 0;

    uint8_t address = 0;
    bool claimed = false;
};

}  // namespace qel::core
