// SetChannelPulse: switches a pulse channel (pulse, set and reset bits of the state byte).
#pragma once

#include <easylogging++.h>
#include <google/protobuf/empty.pb.h>

#include "core/api/grpc/public/call_cmd/public_call_cmd.h"

namespace qel::core::api::call_cmd {

// Packs the three switches of a pulse request into one state byte and posts it to the core as a
// channel control message. The channel must first pass the check against the pulse type; a failed
// check finishes the call with its status and posts nothing.
class SetChannelPulse
    : public PublicCallCmd<protocol::qel::api::v1::ChannelControlPulseRequest, google::protobuf::Empty> {
public:
    using PublicCallCmd::PublicCallCmd;

    Result DoProcess(std::shared_ptr<ICallData> callData, IApiClient*,
                     const protocol::qel::api::v1::ChannelControlPulseRequest& request,
                     google::protobuf::Empty&) override {
        namespace msg = base::gateway::messages;
        auto endPoint = _endPoint.lock();
        if (!endPoint) {
            return _Gone();
        }
        const uint16_t channel = ChannelOf(request.channelidentifier());
        grpc::Status status = CheckChannel(*endPoint->GetConfiguration(), request.apikey(), channel,
                                           protocol::qel::api::v1::CHANNEL_TYPE_PULSE);
        if (!status.ok()) {
            return _Finish(status);
        }
        LOG(INFO) << "DoProcess - SetChannelPulse - channelId:" << channel;
        // Each switch has its own bit, so they combine freely: pulse with reset gives 1 | 4 = 5,
        // and a request with none of them still posts a 0.
        const auto state =
            static_cast<uint8_t>((request.pulse() ? 1 : 0) | (request.set() ? 2 : 0) | (request.reset() ? 4 : 0));
        _PostControl(callData, msg::kChannelKindPulse, channel, state, 0);
        return _Finish();
    }
};

}  // namespace qel::core::api::call_cmd
