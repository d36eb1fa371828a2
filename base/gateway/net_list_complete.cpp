#include "base/gateway/net_list_complete.h"

namespace qel::base::gateway::messages {

// Defined here so that the class's type information, and its type name, exist once.
NetListComplete::~NetListComplete() = default;

}  // namespace qel::base::gateway::messages
