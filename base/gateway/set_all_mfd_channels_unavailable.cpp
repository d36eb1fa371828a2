#include "base/gateway/set_all_mfd_channels_unavailable.h"

namespace qel::base::gateway::messages {

// Defined here so that the class's type information, and its type name, exist once.
SetAllMFDChannelsUnavailable::~SetAllMFDChannelsUnavailable() = default;

}  // namespace qel::base::gateway::messages
