// The record of one switching module seen on the bus. It hangs off the service provider's device
// record of its bus address (and, for a module that hosts several units behind one address, off its
// parent's sub-unit list); the bootloader replies, status reports, address claims and product
// information refresh it, and the web side's module-status service tracks its state.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qel::core {

// One channel of a module as its last status report gave it. A new record is all zero.
struct ArveloDeviceChannel {
    uint32_t status = 0;  // the channel's status byte
    uint32_t value = 0;   // the first four value bytes, little-endian
    uint32_t channelNumber = 0;
    std::array<uint8_t, 10> valueBytes{};
};

struct ArveloDevice {
    // Module states kept by the web side's module-status service.
    static constexpr uint32_t kStateActive = 0;
    static constexpr uint32_t kStateInactive = 1;
    static constexpr uint32_t kStateRequested = 2;
    static constexpr uint32_t kStateGone = 3;
    static constexpr size_t kChannelCount = 32;

    uint32_t state = kStateActive;
    uint32_t previousState = kStateActive;                // the state at the last check
    uint32_t productCode = 0;                             // from the module's last bootloader reply
    uint8_t serialByte = 0;                               // low 8 bits of the last reply's serial number
    std::chrono::steady_clock::time_point timeStamp{};    // made or last refreshed
    uint8_t sourceAddress = 0;                            // the module's bus address
    std::vector<std::shared_ptr<ArveloDevice>> subUnits;  // the units behind this bus address
    uint8_t unitId = 0;                                   // the module's unit id on the switching system
    std::array<ArveloDeviceChannel, kChannelCount> channels{};
};

// The sub-unit of the module with the unit id, or null.
inline std::shared_ptr<ArveloDevice> FindSubUnit(const ArveloDevice& module, uint8_t unitId) {
    const auto it = std::find_if(module.subUnits.begin(), module.subUnits.end(),
                                 [unitId](const std::shared_ptr<ArveloDevice>& sub) { return sub && sub->unitId == unitId; });
    return it == module.subUnits.end() ? nullptr : *it;
}

}  // namespace qel::core
