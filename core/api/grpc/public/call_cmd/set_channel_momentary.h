// SetChannelMomentary: presses a momentary channel; the end point releases it once the caller has
// not repeated the press for 200 ms.
#pragma once

#include <easylogging++.h>
#include <google/protobuf/empty.pb.h>

#include <string>

#include "core/api/grpc/public/call_cmd/public_call_cmd.h"

namespace qel::core::api::call_cmd {

class SetChannelMomentary
    : public PublicCallCmd<protocol::qel::api::v1::ChannelControlMomentaryRequest, google::protobuf::Empty> {
public:
    using PublicCallCmd::PublicCallCmd;

    Result DoProcess(std::shared_ptr<ICallData>, IApiClient* client,
                     const protocol::qel::api::v1::ChannelControlMomentaryRequest& request,
                     google::protobuf::Empty&) override {
        auto endPoint = _endPoint.lock();
        if (!endPoint) {
            return _Gone();
        }
        const uint16_t channel = ChannelOf(request.channelidentifier());
        grpc::Status status = CheckChannel(*endPoint->GetConfiguration(), request.apikey(), channel,
                                           protocol::qel::api::v1::CHANNEL_TYPE_MOMENTARY);
        if (!status.ok()) {
            return _Finish(status);
        }
        LOG(INFO) << "DoProcess - SetChannelMomentary - channelId:" << channel;
        // One press per caller and channel.
        const std::string pressId = client->GetPeer() + ":" + std::to_string(request.channelidentifier());
        endPoint->AddAutoRelease(pressId, channel);
        return _Finish();
    }
};

}  // namespace qel::core::api::call_cmd
