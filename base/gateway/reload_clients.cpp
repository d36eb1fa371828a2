#include "base/gateway/reload_clients.h"

namespace qel::base::gateway::messages {

// Defined here so that the class's type information, and its type name, exist once.
ReloadClients::~ReloadClients() = default;

}  // namespace qel::base::gateway::messages
