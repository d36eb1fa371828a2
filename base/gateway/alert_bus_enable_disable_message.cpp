#include "base/gateway/alert_bus_enable_disable_message.h"

namespace qel::base::gateway::messages {

// Defined here so that the class's type information, and its type name, exist once.
AlertBusEnableDisableMessage::~AlertBusEnableDisableMessage() = default;

}  // namespace qel::base::gateway::messages
