#pragma once

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// Asks the core for every known alert; answered by an AlertStatusReply.
class AlertsRequestMessage : public IQelCoreMessage {
public:
    AlertsRequestMessage() = default;
    AlertsRequestMessage(const AlertsRequestMessage&) = default;
    AlertsRequestMessage(AlertsRequestMessage&&) = default;
    AlertsRequestMessage& operator=(const AlertsRequestMessage&) = default;
    AlertsRequestMessage& operator=(AlertsRequestMessage&&) = default;
    ~AlertsRequestMessage() override;
};

}  // namespace qel::base::gateway::messages
