#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qel::core {

// The cached state of one switching channel: its last status reported by the bus and its
// description from the graphics package's signal information.
struct MfdChannel {
    explicit MfdChannel(uint32_t channelId = 0) : id(channelId) {}

    // Stores a status reported by the bus and marks the channel as reported and current.
    void Update(uint8_t channelKind, const std::array<uint8_t, 10>& statusBytes, uint32_t statusValue);
    // Forgets the status; the id, kind, description and kind numbers stay.
    void ClearStatus();
    // Sets the unavailable bit of the status and marks the status as no longer current.
    void SetUnavailable();

    uint32_t id = 0;                   // 1 to 500, fixed at construction
    uint8_t type = 0;                  // 0 pulse, 1 momentary, 3 dimmer, 5 signal value
    uint32_t value = 0;                // first status byte, widened
    std::array<uint8_t, 10> status{};  // [0] state, [1] level or second status byte, [2..5] signal value (LE)
    bool statusValid = false;          // a status was stored since the last clear
    bool inConfiguration = false;      // the bus reported the channel since the last clear
    std::string description;
    int32_t channelType = 0;
    int32_t dataType = 0;
    int32_t channelSettingType = 0;
    bool statusCurrent = false;        // a status was stored since the last unavailable marking
};

}  // namespace qel::core
