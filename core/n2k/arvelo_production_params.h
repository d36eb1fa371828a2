// The unit's production values as a production tool writes them over the bus (proprietary message
// id 100700, sub-id 2); received only.
#pragma once

#include "core/n2k/can_base_message.h"
#include "core/n2k/proprietary_header.h"

#include <cstdint>

namespace qel::core::n2k {

class ArveloProductionParams : public CanBaseMessage {
public:
    static constexpr uint32_t kMessageId = 100700;
    static constexpr uint8_t kSubId = 2;

    // Item tags of the frame; the values of tags 10 and 11 are one byte long, the others four.
    enum Tag : uint8_t {
        kSerialNumber = 1,
        kProductCode = 2,
        kProductVersion = 3,
        kSecurityCode = 4,
        kPukCode = 5,
        kProductionDate = 6,
        kBatchNumber = 7,
        kLaminateVersion = 8,
        kComponentVersion = 9,
        kChannelArmament = 10,
        kNumberOfChannels = 11,
        kUnitArmament = 12,
    };

    uint32_t GetPgn() const override { return kProprietaryPgn; }

    uint8_t sourceUnit = 0x0F;
    uint8_t destinationUnit = kAllUnits;
    // Values no item carries stay 0.
    uint32_t serialNumber = 0;
    uint32_t productCode = 0;
    uint32_t productVersion = 0;
    uint32_t securityCode = 0;
    uint32_t pukCode = 0;
    uint32_t productionDate = 0;
    uint32_t batchNumber = 0;
    uint32_t laminateVersion = 0;
    uint32_t componentVersion = 0;
    uint32_t channelArmament = 0;
    uint32_t numberOfChannels = 0;
    uint32_t unitArmament = 0;
};

}  // namespace qel::core::n2k
