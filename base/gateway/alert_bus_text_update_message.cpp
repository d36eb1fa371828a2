#include "base/gateway/alert_bus_text_update_message.h"

namespace qel::base::gateway::messages {

// Defined here so that the class's type information, and its type name, exist once.
AlertBusTextUpdateMessage::~AlertBusTextUpdateMessage() = default;

}  // namespace qel::base::gateway::messages
