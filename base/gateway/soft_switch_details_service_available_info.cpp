#include "base/gateway/soft_switch_details_service_available_info.h"

namespace qel::base::gateway::messages {

// Defined here so that the class's type information, and its type name, exist once.
SoftSwitchDetailsServiceAvailableInfo::~SoftSwitchDetailsServiceAvailableInfo() = default;

}  // namespace qel::base::gateway::messages
