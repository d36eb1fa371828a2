#include "base/gateway/reload_mdns.h"

namespace qel::base::gateway::messages {

// Defined here so that the class's type information, and its type name, exist once.
ReloadMdns::~ReloadMdns() = default;

}  // namespace qel::base::gateway::messages
