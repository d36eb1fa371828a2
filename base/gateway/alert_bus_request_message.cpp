#include "base/gateway/alert_bus_request_message.h"

namespace qel::base::gateway::messages {

// Defined here so that the class's type information, and its type name, exist once.
AlertBusRequestMessage::~AlertBusRequestMessage() = default;

}  // namespace qel::base::gateway::messages
