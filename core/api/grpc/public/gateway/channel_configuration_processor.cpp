/*
 * Copies the core's channel configuration into the channels that the API configuration lists for
 * its clients. Execute matches the reply's entries to those channels by identifier, and each match
 * also updates the shared channel-type table. Channels without an entry keep their values, and
 * entries without a listed channel are ignored.
 */
#include "core/api/grpc/public/gateway/channel_configuration_processor.h"

#include <easylogging++.h>

#include "base/gateway/channel_configuration_reply.h"
#include "core/api/i_api_endpoint.h"

namespace qel::core::api::gateway {

namespace msg = base::gateway::messages;

ChannelConfigurationProcessor::ChannelConfigurationProcessor(std::weak_ptr<IApiEndPoint> endPoint)
    : _endPoint(std::move(endPoint)) {}

std::string ChannelConfigurationProcessor::GetName() const { return "Channel Configuration Processor"; }

void ChannelConfigurationProcessor::Execute(std::shared_ptr<msg::IQelCoreMessage> message) {
    auto reply = std::dynamic_pointer_cast<msg::ChannelConfigurationReply>(message);
    if (!reply) {
        LOG(INFO) << "Message is not supported";
        return;
    }
    auto endPoint = _endPoint.lock();
    if (!endPoint) {
        return;
    }
    auto configuration = endPoint->GetConfiguration();
    if (!configuration) {
        return;
    }
    // The references reach into the configuration itself, so the fields are written in place. A
    // channel listed under two clients is filled in for both.
    for (auto& [clientKey, channels] : configuration->GetClients()) {
        for (ClientChannel& channel : channels) {
            for (const msg::ChannelConfigurationEntry& entry : reply->channels) {
                // Compared in 32 bits: an identifier above 65535 names no channel of the file.
                if (entry.channelId != channel.channelIdentifier) {
                    continue;
                }
                channel.name = entry.name;
                channel.channelType = static_cast<int32_t>(entry.channelType);
                // Keeps the low 16 bits of the setting type: 0x00020001 is stored as 1.
                channel.pulseSwitchingMode = static_cast<int32_t>(entry.channelSettingType & 0xFFFFu);
                channel.dataItemFormat = static_cast<int32_t>(entry.dataType);
                configuration->SetChannelType(channel.channelIdentifier, channel.channelType);
                // The first matching entry wins. This leaves only the entry loop, so the client's
                // next channel is still handled.
                break;
            }
        }
    }
}

}  // namespace qel::core::api::gateway
