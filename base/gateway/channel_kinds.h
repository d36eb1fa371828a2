#pragma once

#include <cstdint>

namespace qel::base::gateway::messages {

// Channel kinds, the same numbers on the bus, in the core, on the web side and in the API.
inline constexpr uint8_t kChannelKindPulse = 0;
inline constexpr uint8_t kChannelKindMomentary = 1;
inline constexpr uint8_t kChannelKindDimmer = 3;
inline constexpr uint8_t kChannelKindSignalValue = 5;

// Bits of a channel's state byte.
inline constexpr uint8_t kChannelStateOn = 0x01;
inline constexpr uint8_t kChannelStateErr1FT = 0x02;
inline constexpr uint8_t kChannelStateErr2UC = 0x08;
inline constexpr uint8_t kChannelStateUnavailable = 0x80;

}  // namespace qel::base::gateway::messages
