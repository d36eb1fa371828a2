#pragma once

#include <array>
#include <cstdint>

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// A received Alert (PGN 126983).
class AlertBusUpdateMessage : public IQelCoreMessage {
public:
    AlertBusUpdateMessage() = default;
    AlertBusUpdateMessage(const AlertBusUpdateMessage&) = default;
    AlertBusUpdateMessage(AlertBusUpdateMessage&&) = default;
    AlertBusUpdateMessage& operator=(const AlertBusUpdateMessage&) = default;
    AlertBusUpdateMessage& operator=(AlertBusUpdateMessage&&) = default;
    ~AlertBusUpdateMessage() override;

    uint16_t alertId = 0;
    uint8_t alertType = 0;
    uint8_t alertCategory = 0;
    uint8_t alertSystem = 0;
    uint8_t alertSubSystem = 0;
    uint64_t dataSourceNetworkName = 0;  // ISO NAME
    uint8_t dataSourceInstance = 0;
    uint8_t dataSourceIndexSource = 0;
    uint8_t alertOccurrenceNumber = 0;
    uint8_t temporarySilenceStatus = 0;  // 0 or 1
    uint8_t acknowledgeStatus = 0;  // 0 or 1
    uint8_t escalationStatus = 0;  // 0 or 1
    uint8_t temporarySilenceSupport = 0;  // 0 or 1
    uint8_t acknowledgeSupport = 0;  // 0 or 1
    uint8_t escalationSupport = 0;  // 0 or 1
    std::array<uint8_t, 16> reservedBytes{};  // zero from the bus, copied into the alert record
    uint8_t triggerConditionThresholdStatus = 0;  // frame byte 25
    uint8_t alertPriority = 0;  // frame byte 26
    uint8_t alertState = 0;  // frame byte 27
    uint8_t sourceAddress = 0;  // of the sender
};

}  // namespace qel::base::gateway::messages
