#pragma once

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// Asks the core for the channel configuration; answered by a ChannelConfigurationReply.
class ChannelConfigurationRequest : public IQelCoreMessage {
public:
    ChannelConfigurationRequest() = default;
    ChannelConfigurationRequest(const ChannelConfigurationRequest&) = default;
    ChannelConfigurationRequest(ChannelConfigurationRequest&&) = default;
    ChannelConfigurationRequest& operator=(const ChannelConfigurationRequest&) = default;
    ChannelConfigurationRequest& operator=(ChannelConfigurationRequest&&) = default;
    ~ChannelConfigurationRequest() override;
};

}  // namespace qel::base::gateway::messages
