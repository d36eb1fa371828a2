// GetNotificationStream: opens the client's notification stream with its subscriptions, asks the
// core for the current state of what was subscribed, and writes a keep-alive as the first message.
#pragma once

#include <memory>

#include "base/gateway/alerts_request_message.h"
#include "base/gateway/mfd_status_update_request.h"
#include "base/gateway/settings_request_message.h"
#include "core/api/grpc/public/call_cmd/public_call_cmd.h"

namespace qel::core::api::call_cmd {

class GetNotificationStream
    : public PublicCallCmd<protocol::qel::api::v1::ChannelSubscriptionRequest, protocol::qel::api::v1::MessageWrapper> {
public:
    using PublicCallCmd::PublicCallCmd;

    Result DoProcess(std::shared_ptr<ICallData> callData, IApiClient* client,
                     const protocol::qel::api::v1::ChannelSubscriptionRequest& request,
                     protocol::qel::api::v1::MessageWrapper& response) override {
        namespace v1 = protocol::qel::api::v1;
        namespace msg = base::gateway::messages;
        auto endPoint = _endPoint.lock();
        if (!endPoint) {
            return _Gone();
        }
        auto configuration = endPoint->GetConfiguration();
        if (!configuration->IsApiKeyValid(request.apikey())) {
            return _Finish(MakeClientKeyInvalidStatus());
        }
        const ClientChannels* channels = configuration->GetClient(request.apikey().clientkey());

        bool channelStatus = false;
        bool settings = false;
        bool alerts = false;
        for (int type : request.subscriptiontypes()) {
            client->AddSubscriptionType(static_cast<uint32_t>(type));
            channelStatus |= type == v1::SUBSCRIPTION_TYPE_MFD_CHANNEL;
            settings |= type == v1::SUBSCRIPTION_TYPE_SETTINGS;
            alerts |= type == v1::SUBSCRIPTION_TYPE_ALERTS;
        }

        auto statusRequest = std::make_shared<msg::MfdStatusUpdateRequest>();
        statusRequest->requestId = callData->GetId();
        for (uint32_t channelIdentifier : request.channelidentifier()) {
            const uint16_t channel = ChannelOf(channelIdentifier);
            if (channels == nullptr || !FindClientChannel(*channels, channel)) {
                return _Finish(grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                                            "Client key is not valid for channel within subscription request"));
            }
            statusRequest->channelIds.push_back(channel);
            // The channel checked and asked for, as the core names it in its updates.
            client->AddChannelSubscription(channel);
        }

        // The answers come back under the stream's id and are written to this stream.
        if (channelStatus) {
            _Post(statusRequest);
        }
        if (settings) {
            auto settingsRequest = std::make_shared<msg::SettingsRequestMessage>();
            settingsRequest->requestId = callData->GetId();
            _Post(settingsRequest);
        }
        if (alerts) {
            auto alertsRequest = std::make_shared<msg::AlertsRequestMessage>();
            alertsRequest->requestId = callData->GetId();
            _Post(alertsRequest);
        }

        // A stream the client was entitled to: the app has proven itself.
        endPoint->ProvePeer(client->GetPeer());

        v1::KeepAlive keepAlive;
        keepAlive.set_type(v1::KEEP_ALIVE_TYPE_API_HEARTBEAT);
        response.set_messagetype(v1::MESSAGE_TYPE_KEEP_ALIVE);
        response.mutable_message()->PackFrom(keepAlive);
        client->SetLastKeepAliveTime();
        return _KeepOpen();
    }
};

}  // namespace qel::core::api::call_cmd
