/*
 * Pairs an alert id with an on/off byte in one copyable message; the request id comes from the
 * base class.
 */
#pragma once

#include <cstdint>

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// Enables or disables one alert.
class AlertEnableDisableMessage : public IQelCoreMessage {
public:
    AlertEnableDisableMessage() = default;
    AlertEnableDisableMessage(const AlertEnableDisableMessage&) = default;
    AlertEnableDisableMessage(AlertEnableDisableMessage&&) = default;
    AlertEnableDisableMessage& operator=(const AlertEnableDisableMessage&) = default;
    AlertEnableDisableMessage& operator=(AlertEnableDisableMessage&&) = default;
    ~AlertEnableDisableMessage() override;

    uint16_t alertId = 0;
    // Starts at 0, so a message whose sender fills in only the id asks for a disable.
    uint8_t enableValue = 0;  // 1 enable, 0 disable
};

}  // namespace qel::base::gateway::messages
