#include "base/gateway/mfd_status_update_message.h"

namespace qel::base::gateway::messages {

// Defined here so that the class's type information, and its type name, exist once.
MfdStatusUpdateMessage::~MfdStatusUpdateMessage() = default;

}  // namespace qel::base::gateway::messages
