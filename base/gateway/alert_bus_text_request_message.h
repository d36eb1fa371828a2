#pragma once

#include <cstdint>

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// Asks the bus for the texts of one alert.
class AlertBusTextRequestMessage : public IQelCoreMessage {
public:
    AlertBusTextRequestMessage() = default;
    AlertBusTextRequestMessage(const AlertBusTextRequestMessage&) = default;
    AlertBusTextRequestMessage(AlertBusTextRequestMessage&&) = default;
    AlertBusTextRequestMessage& operator=(const AlertBusTextRequestMessage&) = default;
    AlertBusTextRequestMessage& operator=(AlertBusTextRequestMessage&&) = default;
    ~AlertBusTextRequestMessage() override;

    uint16_t alertId = 0;
};

}  // namespace qel::base::gateway::messages
