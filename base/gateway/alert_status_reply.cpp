#include "base/gateway/alert_status_reply.h"

namespace qel::base::gateway::messages {

// Defined here so that the class's type information, and its type name, exist once.
AlertStatusReply::~AlertStatusReply() = default;

}  // namespace qel::base::gateway::messages
