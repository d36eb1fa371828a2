#include "base/gateway/channel_configuration_reply.h"

namespace qel::base::gateway::messages {

// Defined here so that the class's type information, and its type name, exist once.
ChannelConfigurationReply::~ChannelConfigurationReply() = default;

}  // namespace qel::base::gateway::messages
