#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/gateway/iqel_core_message.h"

namespace qel::core {
struct NmeaAlert;
}

namespace qel::base::gateway::messages {

// One alert as the core knows it. Copyable.
class AlertStatusMessage : public IQelCoreMessage {
public:
    AlertStatusMessage() = default;
    // The message of a stored alert; each text's language id becomes its locale ("en-US" for
    // an id outside the language table; the first text stored under a locale stays).
    explicit AlertStatusMessage(const qel::core::NmeaAlert& alert);
    AlertStatusMessage(const AlertStatusMessage&) = default;
    AlertStatusMessage(AlertStatusMessage&&) = default;
    AlertStatusMessage& operator=(const AlertStatusMessage&) = default;
    AlertStatusMessage& operator=(AlertStatusMessage&&) = default;
    ~AlertStatusMessage() override;

    uint16_t alertId = 0;
    uint8_t alertType = 0;
    uint8_t alertCategory = 0;
    uint8_t alertSource = 0;  // bus address
    uint8_t alertSystem = 0;
    uint8_t alertSubSystem = 0;
    uint8_t alertOccurrenceNumber = 0;
    uint8_t alertPriority = 0;
    uint8_t alertState = 0;
    uint8_t enabled = 0;  // 1 = enabled
    std::map<std::string, std::vector<uint8_t>> alertTexts;  // locale to raw bus text
    std::map<std::string, std::vector<uint8_t>> alertLocationTexts;  // locale to raw bus text
};

}  // namespace qel::base::gateway::messages
