#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace qel::core {

// The core's record of one bus alert (PGNs 126983 to 126986), kept per 16-bit alert id.
struct NmeaAlert {
    uint8_t alertType = 0;
    uint8_t alertCategory = 0;
    uint8_t alertSystem = 0;
    uint8_t alertSubSystem = 0;
    uint16_t alertId = 0;
    uint64_t dataSourceNetworkName = 0;
    uint8_t dataSourceInstance = 0;
    uint8_t dataSourceIndexSource = 0;
    uint8_t alertOccurrenceNumber = 0;
    uint8_t temporarySilenceStatus = 0;
    uint8_t acknowledgeStatus = 0;
    uint8_t escalationStatus = 0;
    uint8_t temporarySilenceSupport = 0;
    uint8_t acknowledgeSupport = 0;
    uint8_t escalationSupport = 0;
    std::array<uint8_t, 16> reservedBytes{};  // carried from the alert update, zero from the bus
    uint8_t triggerConditionThresholdStatus = 0;
    uint8_t alertPriority = 0;
    uint8_t alertState = 0;
    uint8_t enabled = 0;      // 1 = enabled
    uint8_t alertSource = 0;  // bus address of the alert's sender
    bool textRequested = false;
    bool hasTexts = false;
    std::map<uint8_t, std::vector<uint8_t>> texts;          // by language id, raw bus text
    std::map<uint8_t, std::vector<uint8_t>> locationTexts;  // by language id, raw bus text
};

}  // namespace qel::core
