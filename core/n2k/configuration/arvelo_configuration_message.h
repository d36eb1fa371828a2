// Configuration of one switching module (proprietary message id 100400), for example a new unit id
// (sub-id 2, one entry with key 1). Built to be sent; a received one carries its destination unit
// byte only.
#pragma once

#include "core/n2k/can_base_message.h"
#include "core/n2k/proprietary_header.h"

#include <cstdint>
#include <map>
#include <vector>

namespace qel::core::n2k {

class ArveloConfigurationMessage : public CanBaseMessage {
public:
    static constexpr uint32_t kMessageId = 100400;
    static constexpr uint8_t kSetUnitIdSubId = 2;
    static constexpr uint8_t kUnitIdKey = 1;

    uint32_t GetPgn() const override { return kProprietaryPgn; }

    uint8_t sourceUnit = kOwnUnitByte;
    // Also the bus address the frame goes to (0xFF: every node).
    uint8_t destinationUnit = kAllUnits;
    // The target module's serial number and the low 8 bits of its product code.
    uint32_t serialNumber = 0;
    uint8_t productCode = 0;
    // Configuration entries by key, written in ascending key order.
    std::map<uint8_t, std::vector<uint8_t>> entries;
    uint8_t subId = 0;
};

}  // namespace qel::core::n2k
