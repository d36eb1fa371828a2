// SetAlertEnableDisable: enables or disables one bus alert. Only the client key is checked.
#pragma once

#include <google/protobuf/empty.pb.h>

#include <memory>

#include "base/gateway/alert_enable_disable_message.h"
#include "core/api/grpc/public/call_cmd/public_call_cmd.h"

namespace qel::core::api::call_cmd {

// Turns a request into an AlertEnableDisableMessage for the core. It locks the end point and looks
// up the client key before it builds the message, so a refused call posts nothing. The reply is
// empty and is finished right after the post, without waiting for the core.
class SetAlertEnableDisable
    : public PublicCallCmd<protocol::qel::api::v1::AlertEnableDisableRequest, google::protobuf::Empty> {
public:
    using PublicCallCmd::PublicCallCmd;

    Result DoProcess(std::shared_ptr<ICallData>, IApiClient*,
                     const protocol::qel::api::v1::AlertEnableDisableRequest& request,
                     google::protobuf::Empty&) override {
        auto endPoint = _endPoint.lock();
        if (!endPoint) {
            return _Gone();
        }
        if (endPoint->GetConfiguration()->GetClient(request.apikey().clientkey()) == nullptr) {
            return _Finish(MakeClientKeyInvalidStatus());
        }
        auto enableDisable = std::make_shared<base::gateway::messages::AlertEnableDisableMessage>();
        enableDisable->alertId = static_cast<uint16_t>(request.alertid());
        // The message carries the choice as a number: enable true becomes 1 and false becomes 0,
        // so one message type serves both directions.
        enableDisable->enableValue = request.enable() ? 1 : 0;
        _Post(enableDisable);
        return _Finish();
    }
};

}  // namespace qel::core::api::call_cmd
