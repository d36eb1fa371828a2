#include "base/gateway/alerts_request_message.h"

namespace qel::base::gateway::messages {

// Defined here so that the class's type information, and its type name, exist once.
AlertsRequestMessage::~AlertsRequestMessage() = default;

}  // namespace qel::base::gateway::messages
