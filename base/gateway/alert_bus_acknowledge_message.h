#pragma once

#include <cstdint>

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// Acknowledges an alert on the bus (alert response to its sender).
class AlertBusAcknowledgeMessage : public IQelCoreMessage {
public:
    AlertBusAcknowledgeMessage() = default;
    AlertBusAcknowledgeMessage(const AlertBusAcknowledgeMessage&) = default;
    AlertBusAcknowledgeMessage(AlertBusAcknowledgeMessage&&) = default;
    AlertBusAcknowledgeMessage& operator=(const AlertBusAcknowledgeMessage&) = default;
    AlertBusAcknowledgeMessage& operator=(AlertBusAcknowledgeMessage&&) = default;
    ~AlertBusAcknowledgeMessage() override;

    uint16_t alertId = 0;
    uint8_t alertType = 0;
    uint8_t alertCategory = 0;
    uint8_t alertSystem = 0;
    uint8_t alertSubSystem = 0;
    uint64_t dataSourceNetworkName = 0;  // ISO NAME
    uint8_t dataSourceInstance = 0;
    uint8_t dataSourceIndexSource = 0;
    uint8_t alertOccurrenceNumber = 0;
    uint8_t alertState = 0;  // not used on the bus side
    uint8_t destinationAddress = 0;  // the bus address that raised the alert
};

}  // namespace qel::base::gateway::messages
