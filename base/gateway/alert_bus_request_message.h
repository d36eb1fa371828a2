#pragma once

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// Asks the bus for the state of every alert.
class AlertBusRequestMessage : public IQelCoreMessage {
public:
    AlertBusRequestMessage() = default;
    AlertBusRequestMessage(const AlertBusRequestMessage&) = default;
    AlertBusRequestMessage(AlertBusRequestMessage&&) = default;
    AlertBusRequestMessage& operator=(const AlertBusRequestMessage&) = default;
    AlertBusRequestMessage& operator=(AlertBusRequestMessage&&) = default;
    ~AlertBusRequestMessage() override;
};

}  // namespace qel::base::gateway::messages
