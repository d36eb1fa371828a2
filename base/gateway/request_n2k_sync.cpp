#include "base/gateway/request_n2k_sync.h"

namespace qel::base::gateway::messages {

// Defined here so that the class's type information, and its type name, exist once.
RequestN2kSync::~RequestN2kSync() = default;

}  // namespace qel::base::gateway::messages
