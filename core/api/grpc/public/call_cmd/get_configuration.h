// GetConfiguration: the channels of the client whose key was given to GetApiKey on this connection,
// as the API configuration file and the core's channel configuration describe them.
#pragma once

#include <easylogging++.h>

#include "core/api/grpc/public/call_cmd/public_call_cmd.h"

namespace qel::core::api::call_cmd {

class GetConfiguration
    : public PublicCallCmd<protocol::qel::api::v1::ApiKeyComposition, protocol::qel::api::v1::ChannelConfigurationReply> {
public:
    using PublicCallCmd::PublicCallCmd;

    // The descriptor's switching setting: pulse channels by their pulse switching mode, others normal.
    static protocol::qel::api::v1::ChannelSettingType SettingOf(const ClientChannel& channel) {
        namespace v1 = protocol::qel::api::v1;
        if (channel.channelType != v1::CHANNEL_TYPE_PULSE) {
            return v1::CHANNEL_SETTING_TYPE_NORMAL_SWITCHING;
        }
        switch (channel.pulseSwitchingMode) {
            case 0:
                return v1::CHANNEL_SETTING_TYPE_PULSE_SWITCHING;
            case 1:
                return v1::CHANNEL_SETTING_TYPE_SET_RESET_SWITCHING;
            default:
                return v1::CHANNEL_SETTING_TYPE_NORMAL_SWITCHING;
        }
    }

    Result DoProcess(std::shared_ptr<ICallData>, IApiClient* client,
                     const protocol::qel::api::v1::ApiKeyComposition& request,
                     protocol::qel::api::v1::ChannelConfigurationReply& response) override {
        namespace v1 = protocol::qel::api::v1;
        auto endPoint = _endPoint.lock();
        if (!endPoint) {
            return _Gone();
        }
        auto configuration = endPoint->GetConfiguration();
        if (!configuration->IsApiKeyValid(request)) {
            return _Finish(MakeClientKeyInvalidStatus());
        }
        const std::string storedKey = client->GetClientKey();
        const ClientChannels* channels =
            configuration->IsClientKeyValid(storedKey) ? configuration->GetClient(storedKey) : nullptr;
        if (channels == nullptr) {
            LOG(ERROR) << "Could not find client configuration for client.";
            return _Finish();
        }
        for (const ClientChannel& channel : *channels) {
            v1::ChannelDescriptor* descriptor = response.add_channeldescriptor();
            descriptor->set_name(channel.name);
            descriptor->set_type(static_cast<v1::ChannelType>(channel.channelType));
            descriptor->set_dataitemformat(static_cast<v1::DataItemFormat>(channel.dataItemFormat));
            for (const auto& [key, value] : channel.displayNames) {
                v1::DisplayName* name = descriptor->add_displayname();
                name->set_key(key);
                name->set_value(value);
            }
            descriptor->set_channelidentifier(channel.channelIdentifier);
            descriptor->set_misc(channel.misc);
            descriptor->set_minvaluehint(channel.minValueHint);
            descriptor->set_maxvaluehint(channel.maxValueHint);
            descriptor->set_channelsetting(SettingOf(channel));
        }
        return _Finish();
    }
};

}  // namespace qel::core::api::call_cmd
