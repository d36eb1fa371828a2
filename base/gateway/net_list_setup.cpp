#include "base/gateway/net_list_setup.h"

namespace qel::base::gateway::messages {

// Defined here so that the class's type information, and its type name, exist once.
NetListSetup::~NetListSetup() = default;

}  // namespace qel::base::gateway::messages
