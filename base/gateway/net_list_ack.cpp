#include "base/gateway/net_list_ack.h"

namespace qel::base::gateway::messages {

// Defined here so that the class's type information, and its type name, exist once.
NetListAck::~NetListAck() = default;

}  // namespace qel::base::gateway::messages
