// The four channel status calls: the current status of one channel of the method's type, answered
// by the core and handed to the sleeping call by the status processor.
#pragma once

#include <memory>

#include "base/gateway/mfd_status_update_request.h"
#include "core/api/grpc/public/call_cmd/public_call_cmd.h"

namespace qel::core::api::call_cmd {

template <typename TResponse, int32_t kChannelType>
class GetChannelStatus : public PublicCallCmd<protocol::qel::api::v1::ChannelStatusRequest, TResponse> {
    using Base = PublicCallCmd<protocol::qel::api::v1::ChannelStatusRequest, TResponse>;

public:
    using Base::Base;

    Result DoProcess(std::shared_ptr<ICallData> callData, IApiClient* client,
                     const protocol::qel::api::v1::ChannelStatusRequest& request, TResponse&) override {
        auto endPoint = this->_endPoint.lock();
        if (!endPoint) {
            return Base::_Gone();
        }
        const uint16_t channel = ChannelOf(request.channelidentifier());
        grpc::Status status = CheckChannel(*endPoint->GetConfiguration(), request.apikey(), channel, kChannelType);
        if (!status.ok()) {
            return Base::_Finish(status);
        }
        auto statusRequest = std::make_shared<base::gateway::messages::MfdStatusUpdateRequest>();
        statusRequest->channelIds.push_back(channel);
        return this->_AskCore(callData, client, statusRequest);
    }
};

}  // namespace qel::core::api::call_cmd
