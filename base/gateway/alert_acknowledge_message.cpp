#include "base/gateway/alert_acknowledge_message.h"

namespace qel::base::gateway::messages {

// Defined here so that the class's type information, and its type name, exist once.
AlertAcknowledgeMessage::~AlertAcknowledgeMessage() = default;

}  // namespace qel::base::gateway::messages
