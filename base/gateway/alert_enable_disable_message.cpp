#include "base/gateway/alert_enable_disable_message.h"

namespace qel::base::gateway::messages {

// Defined here so that the class's type information, and its type name, exist once.
AlertEnableDisableMessage::~AlertEnableDisableMessage() = default;

}  // namespace qel::base::gateway::messages
