#pragma once

#include <cstdint>

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// Acknowledges one alert.
class AlertAcknowledgeMessage : public IQelCoreMessage {
public:
    AlertAcknowledgeMessage() = default;
    AlertAcknowledgeMessage(const AlertAcknowledgeMessage&) = default;
    AlertAcknowledgeMessage(AlertAcknowledgeMessage&&) = default;
    AlertAcknowledgeMessage& operator=(const AlertAcknowledgeMessage&) = default;
    AlertAcknowledgeMessage& operator=(AlertAcknowledgeMessage&&) = default;
    ~AlertAcknowledgeMessage() override;

    uint16_t alertId = 0;
};

}  // namespace qel::base::gateway::messages
