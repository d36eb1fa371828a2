#include "base/gateway/mfd_status_update_request.h"

namespace qel::base::gateway::messages {

// Defined here so that the class's type information, and its type name, exist once.
MfdStatusUpdateRequest::~MfdStatusUpdateRequest() = default;

}  // namespace qel::base::gateway::messages
