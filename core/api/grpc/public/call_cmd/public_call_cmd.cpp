#include "core/api/grpc/public/call_cmd/public_call_cmd.h"

#include <easylogging++.h>

namespace qel::core::api::call_cmd {

namespace {

const char* _TypeName(int32_t channelType) {
    switch (channelType) {
        case protocol::qel::api::v1::CHANNEL_TYPE_PULSE:
            return "Pulse";
        case protocol::qel::api::v1::CHANNEL_TYPE_MOMENTARY:
            return "Momentary";
        case protocol::qel::api::v1::CHANNEL_TYPE_DIMMER:
            return "Dimmer";
        default:
            return "Signal";
    }
}

}  // namespace

grpc::Status MakeClientKeyInvalidStatus() {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "Client Key is not valid");
}

grpc::Status MakeWrongChannelTypeStatus() {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Invalid argument. Channel is not of this type");
}

bool FindClientChannel(const ClientChannels& channels, uint16_t channelIdentifier) {
    for (const ClientChannel& channel : channels) {
        if (channel.channelIdentifier == channelIdentifier) {
            return true;
        }
    }
    return false;
}

grpc::Status CheckChannel(IApiConfiguration& configuration, const protocol::qel::api::v1::ApiKeyComposition& apiKey,
                          uint16_t channelIdentifier, int32_t channelType) {
    const ClientChannels* channels = configuration.GetClient(apiKey.clientkey());
    if (channels == nullptr || !FindClientChannel(*channels, channelIdentifier) ||
        !configuration.IsApiKeyValid(apiKey)) {
        return MakeClientKeyInvalidStatus();
    }
    if (!configuration.IsChannelOfType(channelIdentifier, channelType)) {
        LOG(ERROR) << "Channel is not of type " << _TypeName(channelType);
        return MakeWrongChannelTypeStatus();
    }
    return grpc::Status::OK;
}

}  // namespace qel::core::api::call_cmd
