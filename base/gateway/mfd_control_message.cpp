#include "base/gateway/mfd_control_message.h"

namespace qel::base::gateway::messages {

// Defined here so that the class's type information, and its type name, exist once.
MfdControlMessage::~MfdControlMessage() = default;

}  // namespace qel::base::gateway::messages
