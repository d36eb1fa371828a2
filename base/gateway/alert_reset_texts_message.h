#pragma once

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// The bus configuration changed: the alert texts are to be requested again.
class AlertResetTextsMessage : public IQelCoreMessage {
public:
    AlertResetTextsMessage() = default;
    AlertResetTextsMessage(const AlertResetTextsMessage&) = default;
    AlertResetTextsMessage(AlertResetTextsMessage&&) = default;
    AlertResetTextsMessage& operator=(const AlertResetTextsMessage&) = default;
    AlertResetTextsMessage& operator=(AlertResetTextsMessage&&) = default;
    ~AlertResetTextsMessage() override;
};

}  // namespace qel::base::gateway::messages
