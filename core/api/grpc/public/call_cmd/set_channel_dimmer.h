// SetChannelDimmer: sets a dimmer channel's level, 0 to 100 percent.
#pragma once

#include <easylogging++.h>
#include <google/protobuf/empty.pb.h>

#include "core/api/grpc/public/call_cmd/public_call_cmd.h"

namespace qel::core::api::call_cmd {

// Posts a dimmer level to the core as a channel control message. The channel check runs first and
// also compares the channel with the dimmer type; only then is the level judged, so a caller
// without access learns nothing about the value. A failed check finishes the call with its status
// and posts nothing.
class SetChannelDimmer
    : public PublicCallCmd<protocol::qel::api::v1::ChannelControlDimmerRequest, google::protobuf::Empty> {
public:
    using PublicCallCmd::PublicCallCmd;

    static constexpr uint32_t kMaxValue = 100;

    Result DoProcess(std::shared_ptr<ICallData> callData, IApiClient*,
                     const protocol::qel::api::v1::ChannelControlDimmerRequest& request,
                     google::protobuf::Empty&) override {
        namespace msg = base::gateway::messages;
        auto endPoint = _endPoint.lock();
        if (!endPoint) {
            return _Gone();
        }
        const uint16_t channel = ChannelOf(request.channelidentifier());
        grpc::Status status = CheckChannel(*endPoint->GetConfiguration(), request.apikey(), channel,
                                           protocol::qel::api::v1::CHANNEL_TYPE_DIMMER);
        if (!status.ok()) {
            return _Finish(status);
        }
        // Must stay ahead of the cast to uint8_t below: 100 passes and 101 is refused, while an
        // unchecked 256 would be cut to 0.
        if (request.value() > kMaxValue) {
            return _Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Dimmer value must be within range 0-100"));
        }
        LOG(INFO) << "DoProcess - SetChannelDimmer - channelId:" << channel;
        // A dimmer has no on/off bits to send, so the state argument is 0 and the level goes last.
        _PostControl(callData, msg::kChannelKindDimmer, channel, 0, static_cast<uint8_t>(request.value()));
        return _Finish();
    }
};

}  // namespace qel::core::api::call_cmd
