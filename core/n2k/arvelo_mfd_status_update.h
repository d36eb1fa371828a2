// Channel statuses reported by the switching system's display bridge (proprietary message id
// 400001, sub-id 1); received only.
#pragma once

#include "core/n2k/can_base_message.h"
#include "core/n2k/proprietary_header.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel::core::n2k {

// One channel of a status update. Status byte 0 is the state byte (bit 0 on, bit 1 first fault,
// bit 3 second fault, bit 7 unavailable); for a dimmer byte 1 is the level in percent, for a
// signal value byte 1 is a second status byte and bytes 2 to 5 the 32-bit value. Status bytes the
// entry does not carry are zero.
struct ArveloMfdChannelStatus {
    static constexpr size_t kStatusSize = 6;

    uint32_t channelId = 0;
    uint32_t type = 0;   // channel kind: 0 pulse, 1 momentary, 3 dimmer, 5 signal value
    uint32_t value = 0;  // status byte 0, widened
    std::array<uint8_t, kStatusSize> status{};
};

class ArveloMfdStatusUpdate : public CanBaseMessage {
public:
    static constexpr uint32_t kMessageId = 400001;
    static constexpr uint8_t kSubId = 1;

    uint32_t GetPgn() const override { return kProprietaryPgn; }

    uint8_t headerByte = 0;  // frame byte 11, carried unchanged
    std::vector<ArveloMfdChannelStatus> entries;
};

}  // namespace qel::core::n2k
