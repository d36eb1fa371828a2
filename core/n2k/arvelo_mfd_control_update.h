// Operation of one switching channel through the display bridge (proprietary message id 400002);
// sent only, always to every node.
#pragma once

#include "core/n2k/can_base_message.h"
#include "core/n2k/proprietary_header.h"

#include <cstdint>

namespace qel::core::n2k {

class ArveloMfdControlUpdate : public CanBaseMessage {
public:
    static constexpr uint32_t kMessageId = 400002;
    static constexpr uint8_t kSubId = 2;  // the sub-id the daemon sends

    uint32_t GetPgn() const override { return kProprietaryPgn; }

    uint8_t subId = kSubId;
    uint8_t sourceUnit = kOwnUnitByte;
    uint8_t destinationUnit = kAllUnits;
    uint16_t channelId = 0;
    uint8_t value = 0;   // state byte of a pulse or momentary channel
    uint8_t type = 0;    // channel kind; 3 (dimmer) sends the level instead of the value
    uint16_t level = 0;  // dimmer level in percent; its low byte goes on the bus
};

}  // namespace qel::core::n2k
