#pragma once

#include <cstdint>
#include <vector>

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// A received Alert Text (PGN 126985).
class AlertBusTextUpdateMessage : public IQelCoreMessage {
public:
    AlertBusTextUpdateMessage() = default;
    AlertBusTextUpdateMessage(const AlertBusTextUpdateMessage&) = default;
    AlertBusTextUpdateMessage(AlertBusTextUpdateMessage&&) = default;
    AlertBusTextUpdateMessage& operator=(const AlertBusTextUpdateMessage&) = default;
    AlertBusTextUpdateMessage& operator=(AlertBusTextUpdateMessage&&) = default;
    ~AlertBusTextUpdateMessage() override;

    uint16_t alertId = 0;
    uint8_t languageId = 0;
    std::vector<uint8_t> alertTextDescription;  // as received
    std::vector<uint8_t> alertLocationTextDescription;  // as received
};

}  // namespace qel::base::gateway::messages
