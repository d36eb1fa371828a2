#include "base/gateway/channel_configuration_request.h"

namespace qel::base::gateway::messages {

// Defined here so that the class's type information, and its type name, exist once.
ChannelConfigurationRequest::~ChannelConfigurationRequest() = default;

}  // namespace qel::base::gateway::messages
