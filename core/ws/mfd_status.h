// MfdStatus (type 0x10): the status of one switching channel, sent to the pages subscribed to it.
#pragma once

#include "core/ws/ws_base_message.h"

#include <cstdint>

namespace qel::core::ws {

class MfdStatus : public WsBaseMessage {
public:
    static constexpr uint8_t kType = 0x10;
    // Commands are the channel kinds; kinds 2 and 4 carry no data.
    static constexpr uint8_t kCmdPulse = 0;
    static constexpr uint8_t kCmdMomentary = 1;
    static constexpr uint8_t kCmdDimmer = 3;
    static constexpr uint8_t kCmdSignalValue = 5;

    uint8_t GetType() const override { return kType; }

    // The command of a channel kind: the kind itself from 0 to 5, 0 for any other.
    static uint8_t CommandForKind(uint8_t kind) { return kind <= 5 ? kind : 0; }

    uint8_t messagecmd = 0;
    uint16_t channelId = 0;
    // Bit 0 on, bits 1 and 3 the two error flags, bit 7 unavailable.
    uint8_t statusFlags = 0;
    // Tenths of a percent.
    uint16_t dimmerValue = 0;
    int32_t signalValue = 0;
    uint8_t flagByte = 0;
    uint8_t auxByte = 0;
};

}  // namespace qel::core::ws
