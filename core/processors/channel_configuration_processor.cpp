/*
 * Swaps the message in the envelope for a reply built by the channel collection, which is held
 * only weakly and locked just for the time of the build.
 */
#include "core/processors/channel_configuration_processor.h"

#include <easylogging++.h>

#include <utility>

#include "base/gateway/channel_configuration_reply.h"

namespace qel::core::processors {

namespace msg = base::gateway::messages;

ChannelConfigurationProcessor::ChannelConfigurationProcessor(std::weak_ptr<MfdChannelCollection> channels)
    : _channels(std::move(channels)) {}

std::string ChannelConfigurationProcessor::GetName() const {
    return "ChannelConfigurationProcessor";
}

void ChannelConfigurationProcessor::Execute(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) {
    if (!message) {
        return;
    }
    std::shared_ptr<msg::ChannelConfigurationReply> reply;
    if (const std::shared_ptr<MfdChannelCollection> channels = _channels.lock()) {
        reply = channels->CreateChannelConfigurationReply();
    }
    LOG(TRACE) << "Running ChannelConfigurationProcessor::Execute";
    // Null here means either that the collection has gone or that it returned no reply; both end
    // in a default-constructed reply, so the assignment below never stores null.
    if (!reply) {
        LOG(ERROR) << "Channel collection not available, answering with an empty channel configuration";
        reply = std::make_shared<msg::ChannelConfigurationReply>();
    }
    message->message = std::move(reply);
}

}  // namespace qel::core::processors
