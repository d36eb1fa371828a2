#pragma once

#include <cstdint>

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// Enables or disables an alert on the bus at its sender.
class AlertBusEnableDisableMessage : public IQelCoreMessage {
public:
    AlertBusEnableDisableMessage() = default;
    AlertBusEnableDisableMessage(const AlertBusEnableDisableMessage&) = default;
    AlertBusEnableDisableMessage(AlertBusEnableDisableMessage&&) = default;
    AlertBusEnableDisableMessage& operator=(const AlertBusEnableDisableMessage&) = default;
    AlertBusEnableDisableMessage& operator=(AlertBusEnableDisableMessage&&) = default;
    ~AlertBusEnableDisableMessage() override;

    uint16_t alertId = 0;
    uint8_t alertControl = 0;  // the enable value of the request
    uint8_t destinationAddress = 0;  // the bus address that raised the alert
};

}  // namespace qel::base::gateway::messages
