#pragma once

#include <cstdint>

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// An announcement of the switching system's display bridge (the bus's service provider),
// or its absence when the announcements stop.
class ServiceProviderMessage : public IQelCoreMessage {
public:
    ServiceProviderMessage() = default;
    ServiceProviderMessage(const ServiceProviderMessage&) = default;
    ServiceProviderMessage(ServiceProviderMessage&&) = default;
    ServiceProviderMessage& operator=(const ServiceProviderMessage&) = default;
    ServiceProviderMessage& operator=(ServiceProviderMessage&&) = default;
    ~ServiceProviderMessage() override;

    bool available = false;
    uint32_t configurationChecksum = 0;  // announced by the bridge
    uint8_t sourceUnit = 0;  // byte 7 of the announcing frame
    uint8_t sourceAddress = 0;  // bus address of the announcer
    uint8_t serviceByte = 0;  // byte 16 of the announcing frame
};

}  // namespace qel::base::gateway::messages
