// What the public API's commands share: the key and channel checks, their refusal statuses, and the
// posting of gateway messages through the end point's core adapter.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include <grpcpp/support/status.h>

#include "base/gateway/iqel_core_message.h"
#include "base/gateway/mfd_control_message.h"
#include "core/api/call_cmd/base_call_cmd.h"
#include "core/api/i_api_client.h"
#include "core/api/i_api_configuration.h"
#include "core/api/i_api_endpoint.h"
#include "core/api/i_call_data.h"
#include "core/gateway/iqel_core_api_adapter.h"
#include "qel-api.pb.h"

namespace qel::core::api::call_cmd {

// PERMISSION_DENIED: unknown client key, a channel outside the client's list, or a stale API key.
grpc::Status MakeClientKeyInvalidStatus();
// INVALID_ARGUMENT: the channel is not known to be of the method's channel type.
grpc::Status MakeWrongChannelTypeStatus();

// Channel identifiers travel as 32 bits and name 16-bit channels.
inline uint16_t ChannelOf(uint32_t channelIdentifier) { return static_cast<uint16_t>(channelIdentifier & 0xFFFFu); }

// True when the client's channel list holds the channel.
bool FindClientChannel(const ClientChannels& channels, uint16_t channelIdentifier);

// The check of every command that names one channel: the client key, the channel in the client's
// list, the whole API key, and the channel's type. OK, or the status to refuse the call with.
grpc::Status CheckChannel(IApiConfiguration& configuration, const protocol::qel::api::v1::ApiKeyComposition& apiKey,
                          uint16_t channelIdentifier, int32_t channelType);

template <typename TRequest, typename TResponse>
class PublicCallCmd : public BaseCallCmd<TRequest, TResponse> {
public:
    using BaseCallCmd<TRequest, TResponse>::BaseCallCmd;

protected:
    static Result _Finish(grpc::Status status = grpc::Status::OK) { return Result{true, std::move(status)}; }
    static Result _KeepOpen() { return Result{false, grpc::Status::OK}; }
    // The call ends without a reply when the end point is going away (only while the daemon stops).
    static Result _Gone() { return Result{true, grpc::Status::CANCELLED}; }

    // Posts a message to the core; nothing when the adapter is gone.
    void _Post(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) {
        if (auto adapter = this->_adapter.lock()) {
            adapter->SendToCore(std::move(message));
        }
    }

    // Operates one channel under the call's id.
    void _PostControl(const std::shared_ptr<ICallData>& callData, uint8_t kind, uint16_t channel, uint8_t state,
                      uint8_t level) {
        auto control = std::make_shared<base::gateway::messages::MfdControlMessage>();
        control->requestId = callData->GetId();
        control->entries.push_back({kind, channel, state, level});
        _Post(std::move(control));
    }

    // Registers the call with its client under its id, then posts the request that the core
    // answers under the same id; the call sleeps until a processor hands it the answer.
    Result _AskCore(const std::shared_ptr<ICallData>& callData, IApiClient* client,
                    std::shared_ptr<base::gateway::messages::IQelCoreMessage> request) {
        request->requestId = callData->GetId();
        client->AddWaitingCallData(callData);
        _Post(std::move(request));
        return _KeepOpen();
    }
};

}  // namespace qel::core::api::call_cmd
