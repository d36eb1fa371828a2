// Answers a channel configuration request with the descriptions of all channels.
#pragma once

#include <memory>
#include <string>

#include "core/gateway/iqel_core_processor.h"
#include "core/mfd_channel_collection.h"

namespace qel::core::processors {

class ChannelConfigurationProcessor : public gateway::IQelCoreProcessor {
public:
    explicit ChannelConfigurationProcessor(std::weak_ptr<MfdChannelCollection> channels);

    std::string GetName() const override;
    // Replaces the carried message by the collection's ChannelConfigurationReply (one entry per
    // channel id, in order). Without the collection the reply has no entries, so that the request
    // never travels on unanswered.
    void Execute(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) override;

private:
    std::weak_ptr<MfdChannelCollection> _channels;
};

}  // namespace qel::core::processors
