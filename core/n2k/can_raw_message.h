// One NMEA 2000 bus message as bytes: what crosses between the message catalogue and the link layer.
#pragma once

#include "base/time_stamp.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace qel::core::n2k {

struct CanRawMessage {
    // Values of transferMethod.
    static constexpr uint32_t kSingleFrame = 0;
    static constexpr uint32_t kIsoTransportBroadcast = 1;   // BAM
    static constexpr uint32_t kIsoTransportConnection = 2;  // RTS/CTS
    static constexpr uint32_t kFastPacket = 3;
    static constexpr uint8_t kGlobalAddress = 255;

    uint32_t pgn = 0;
    // On sending, the link layer replaces it with the unit's own address.
    uint8_t sourceAddress = 0;
    // 255 is the global address; received broadcast PGNs carry 255.
    uint8_t destinationAddress = 0;
    // The whole payload: up to 8 bytes for a single frame, the reassembled payload otherwise.
    std::vector<uint8_t> data;
    // Sent-time record; empty unless the producer sets it.
    std::weak_ptr<base::TimeStamp> timeStamp;
    uint32_t transferMethod = kSingleFrame;
    // CAN priority 0 to 7.
    uint32_t priority = 0;
};

// The parser registry's key of a bus message: its PGN.
inline uint32_t GetMessageKey(const CanRawMessage& raw) {
    return raw.pgn;
}

}  // namespace qel::core::n2k
