#pragma once

#include <cstdint>

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// A received Alert Configuration (PGN 126986).
class AlertBusConfigurationUpdateMessage : public IQelCoreMessage {
public:
    AlertBusConfigurationUpdateMessage() = default;
    AlertBusConfigurationUpdateMessage(const AlertBusConfigurationUpdateMessage&) = default;
    AlertBusConfigurationUpdateMessage(AlertBusConfigurationUpdateMessage&&) = default;
    AlertBusConfigurationUpdateMessage& operator=(const AlertBusConfigurationUpdateMessage&) = default;
    AlertBusConfigurationUpdateMessage& operator=(AlertBusConfigurationUpdateMessage&&) = default;
    ~AlertBusConfigurationUpdateMessage() override;

    uint16_t alertId = 0;
    uint8_t alertControl = 0;  // the two-bit alert control field
};

}  // namespace qel::base::gateway::messages
